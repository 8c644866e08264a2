#include "update/keys.hpp"

namespace vesk::update {

// The publisher's keys, built into release builds.
// The public half of the ML-DSA-65 update key: base64 of its id-ml-dsa-65 SubjectPublicKeyInfo
// (1974 bytes), then a line feed.
const std::string_view kPqUpdateKey =
    "MIIHsjALBglghkgBZQMEAxIDggehAHyixXvZ9deA2MNzvdBqINLkdi7nNj9R9lnkdYTDGXf7wx3qI7zu5PGmsE3YCDkLsD7n"
    "i6ItOwvfo6N+rqdWMuMV/KgI+6v28KxIkzk0WmNc0QHT8H9Xo5e+lsjA2I63N1MUZIsV5YfQtr4MDRL78cZZvpInqeheHD0h"
    "NJVUBV8E6ADrGmFTiS3AZUq1T9qIQweLfYQYOlIFLllsLo8rQ0WAWA2AcaHUU5dvz3vrc2XUCgYpyPhKWPEYOkYrTqgr0x5o"
    "LnC1KmRZ50WgdHVpoqNkAiuiJJgD7yPzj6OvbqhqIgw2hWGo+TrRBvIvflKjH+5j/nUP1Ibd+IAGLESnRSP/qn7CTvDfr9Zv"
    "RKWq5nfeLnkKJcEi4Q5lRW1zT4M4kGKEPdKB10UTt1LQkFRrFG2q+coIVkeHsGsv1FKQYqdn6rW3O/MwmkVFC2qnIDzDxiX6"
    "pOwlEeRJZfdpA2M85AIR37sA4em/5BS0DoC+fEbeCBCGWxnPSiFByFVLeIj/2Z9TutGcTdUjhZOFkns6XSrpuEosQEgzj61J"
    "KdhYcazfeOt5ZKRUpLvcdaVeVpX6+W3hPeGr7KuQlcfIpjvdpG6uARy7Wdf39gp3OB78nj606qnf3ri8W0ttr6KkbV08BLNr"
    "Yx0lPxuxSKCZgxnLC+tJDhtwYr6gXof0TO9BZENfWfjtYEmbhK2TKJrF7nrx/H9EretVWa5QPt55tJJR1JYbAbY4pg/VXN/h"
    "6JQMYZ4q9j/W9AqTOA85HmOR1A58ltO1ctcxiGaBSEXkNR700OGDYGNqZI76WN10r0BbOCo4YDNMVVvpzrVInqvbxJqxTemW"
    "kXtwo7SwAZbj7eiiaA9ZrnnnJp9x+Ow+JJ3ZMQPnNUvFJJE+qLdsp6QZua7ym39pujYSgWGCRuXTnUTo1Jnck16tw5JXOc+i"
    "YwqryxNmkdYaNvpa4HAszumKWoKg0Ow9iDJqgZBC8FtesB/xwbZ05T1EQNHt+Aqwhlg95moX1gN6ol3Y9HjBhH0A3CUrQgTO"
    "PIr+WzKWFOCXxr4uz/Caw5C1Dcy6Sjyd0v96V8s7tsyeNcbgyL4tUbarx80gWtAbwVljIYb8qL1v0w7P5YPPXyjbBBkirwXG"
    "sO71SozyE7QbRqABm03qobFdB3Jr/m5GT67XESiIywCGN6FEO6ylft+EXeYz8AE+F8HyPWJP3rHmVgwxDxAHe/jPgOR1aHH2"
    "ELXuMJgv5okbyW4PCjzhVYhPoIKyxNFfIKmUIwa4zrQ4iX2fefiXI0gYED03Lvnz1OVFb5wSgsXeBn2Wm7+sF6RGHM3cnmhk"
    "NHZpJE7+hAu1FfXlvRM5tQGVrQR5rmFEhi0jakWrin5oRbULlJlkEZRSqiLLH9NVW5qzrgIS4pLS2Tq5mXPAe8jcdhUiBd9+"
    "MYKyTh/H73bWFdjhO4hy5DCcazmvZTgDD/PAmce9MIOTn04W/gA+jkA5JEdbNfD7YZbrFGgHpv6lKJu+lTTrb2sfefxefVNU"
    "DxG3z4a0IXoYBSNaDiDspYqsWtlLytVIoEgV6TxlADhUVJ+n9O2WLSzL6KSEssb9WXD/A5qYXvcvj3s6aOrVtrkDiltJwqZJ"
    "cnlKLNhSpICutbv7x0QYOT3796DydbhynIRx+NtsHIuaudPm41SCybr1jTFKgZBOuUipqrTe4Bxz+RNgydbcWHMDp/gyp8Kl"
    "hc6iOSNqc1SzTIk4k1SYy98t1HY1YAiRoJBEjzsMPbJ0EF60aAuhIOmw0r7vMCDOZn5fGSUVRM99Gb/m8S3zr15nGLrLXdAg"
    "ZPEaWd0OZWS4TEZQlzVf9IoHGj8MG0rL8ewvzQDyvfmERrZMx6gS0q1u7NUCGVM2urTkAZwu1EbJi1yrX2cQyDY4HhWF3H1T"
    "/4L2S87mPqHemY2U6EczG3Fors3DjMrX5axQxrVs2vf1vzoCvRe3oaJpQ4/Dti+FM1HRMy1nwPyym0Rb518E99i26SE23u4j"
    "KqSeLPxvrydAkj6a5syLgpWbeq2NZhuvYIbmCUhidIoCZrN4HnDzF3TkQXK9wE3z3nBKTV2Zjqg3XT0AD+UMYWQyqRYNMZ6k"
    "7esRC+yYBUbqhoakG74sG7IkKnFRG1MPw4GVUHF8FnpfaqJOH8WW//cpHJOkASIGk7Wh57GQPPfp8sSyQSAfUt8lYPEPkswT"
    "rKjGlLITGo5ecpqHzo2tLR6gEVcLIXTBCWJsrR6DwphJ2f0ZqHiXrwh72fFAI9v0+mcsvqzX+EyZVJ2kA/TXkJJF3ieA1UFe"
    "90ENxTJTHn5f4v2drliQDw4YWlZldf6bMLN+rWNWgPPCmXrhM/NOq8G3xqaCcR5l+881FuCJj8qRpFhYn4SKVCigbig+LE2F"
    "/a7IQWc18bqKlmkYoKHTyMHNK0GzaWtEdQImVxkco833ZLvUhqRlB/3I9BBnFY17hep3ZfIKBx9wZQB6u4WwUHed5NbRrTEW"
    "kKLZdr59Wr+u5Pyh5c4d/B8Wdz2OTcVh2DERRgR/m1ShNsUVyvc23PjtSigPuJByzFKnj8eUXwbiGVAp14GZZx3Ncr6YNQtd"
    "uAi2jJeqyxCx+Jx/kHbAdBwV+SzxjVEuzVbegNbv"
    "\n";

// The minisign update key: base64 of the whole two-line public-key file.
const std::string_view kMinisignUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjUwQTE4MjgwOTI0NjM4NApSV1NFWXlRSktCZ0t0ZkxBS082a1R5"
    "N2hxZnlYTUxHaUgwQXFMWjB0clpudzJoZ1JCaytBOFFVRAo=";

}  // namespace vesk::update
