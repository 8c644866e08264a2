/*
 * Defines the two keys that update/keys.hpp declares, with the test values. keys/release.cpp
 * defines the same names, so a program links one of the two files; both together would be
 * duplicate definitions. The include is needed for more than the type: a const object at namespace
 * scope is private to its file unless an extern declaration comes first. Each view points at a
 * string literal, which lasts as long as the program, so users of the keys needn't copy them.
 */
#include "update/keys.hpp"

namespace vesk::update {

// The test key pairs' public halves, built into test builds: the tests sign packages with the
// secret halves kept beside them in app/tests/update_packages.
const std::string_view kPqUpdateKey =
    "MIIHsjALBglghkgBZQMEAxIDggehAKO+H0tckJFi50UH/6raC/H9J7sAl8xaqIxX4A8ccmxmpVdtu09VuFbIbSXsAHS9VZ3I"
    "1dbooee/n5dwnGOUAs6iQy0Jsc2QpP49PtwFDgEz3mQIG4FBHp0ZpbSO0OuvLjGuIc6cejm6aB5+ql5oJRwtDF1F1jTNjTTt"
    "YqwjWPYKuadV5DFyo7h38CGYUInmy1ifIuQ0l0gEaCMPE+swfntocaB6e5SyaQs1ogMpLTCbsN7kc7W3dxwz8QfQ8XHvQmUp"
    "W2qIRZ7ID1/dX1h3uMfmzCoh7YNxa/oivb9lfHrDVtU17A5Ytxly0CtpfuF7+1HnoQtO3ItGhwJ26JQtxClMTiiGdQhDtOOW"
    "NGKmPA7d60QLqiorwhoDJ3u2/8GkS+HfZymgThRwJ9SvnpQI2f4ZsqPOw8LUJquExwtZAeJUY4JeMjRocx7AJJomxrdfhr7h"
    "tAd+JrdDSx9obUPf/uhvfb5KnfzTOlZYqf3Xr0JBr87WptAQlaaBKchxa7FYQH7Vj2cueZvB2ZzHEGDfoKSpNHj7uERiEEE3"
    "jpdwfqYHjyOoz34i4j+WGc9LxBeUZUDjQ4BWcBLnfk05cJAkwYA6MIylXYxyiRtskEaAXHMuA5XCjshvyhrLLSVzt1tVG0IJ"
    "MAveHzVgC8Bxnij9DEtWd/S8pOGkXSTuvKbZvrcU5EIUu9tNCEVA5ehQ+OS5h/eERihvBshS126mlG5AxlXnPsgEqMN3RSct"
    "nLuxgf63iAJIJqJMyDj8w5R8028k557HBE1ZCTL+9rm2uKyMoWtzw1Q+/CL4zWI02z5CRORkuUV15L6LTTcymtOLc6oLi/fw"
    "A4GIf47r8kUMZ3KNggxztbFczy2Bs0jIVfXv0MCEBFAvbL1cRQD9WeGllz5cvJi/0oSdoe08PuqCRps2GelQN1WiydfXoglI"
    "kx0uzgnEJWa885V62hvqcbQFXvaPFp38BMGkfqzy8JltOrLAHt4yKmst0hoP4z2pnyMUCGE2tuszAleDZquriO7NV1Pq3Xq6"
    "BseXnTYm8nzPE0LpO4HrFXsQxGSqjMnNGNfLzjGIVemFLGxHUalYgS8fJRDbtKfjVPQf11NEUK1nGT4HU2DnazuaIEaESs3f"
    "Ib1ah1QweKCCtrGwFD8CQVGL3U/YMXk1O+fAfIiTuotZyM1rD4si5tcx0J281yCvkpzrY6xqcQj4ad17G33S1pVxIkK2N6P1"
    "niKznsrYpCOMViQ9Ic7bVSAKFO/smWCD/vjT4eKxwX6KZP133QviSBckWCWkQzbNrlzD0F7ZjaxkrTaAGYh7jpw8LahnIzsl"
    "vJYz7ojETJq7Mff1sTxRffRmuwRXByLhU/q2kMsZv56Oi0pKkllEZBa7RglUnXPM85OLn4MhyiMhJRUEt4oxx/BDO612Dyci"
    "MZzYU0xLk6y8I4WBBm0pB+uHUxwysBNmJrI7XQuwxgcq9IFuqpkrjWhJnhqnrFMW/a3kKkLGGxkOQFSEChkIH4NBkdLw6dxs"
    "+OXFYoNRcREG+bSpPLBcd1LmIjUFwQxjAfNPGNNFgCYiSiUvQDxpC/IVC4Nn15lkihHfNek6ZPDPv/Nqdl7i/bTfUy9/5+p6"
    "uKGHd7EWL/T6nNnYbQPUhDTucrllTfmQa7xEGOPedyizl8MXbR6gOWtMPWztl/TleNvnJtgCqkdGfidemyDtwbCh2CXhWqBf"
    "HAEFg4su9NMDlcFbfZtfhbqzFHflz4oCpbFt9680uAPwVzbpiWlTzTmlxiKfV1UZcgvcdzBdmE/7iOpjKip2wzk8qU1VnpKW"
    "1gIWR4tLUE0mb/OAhQvV+0zReGjm2fYAE+o6nkmG0rJSy9qEpoWfCmG999R3Pm37i8YM+K5lZ+wkCEaIhvSr1dr0hJQuiSBO"
    "Ny6lvk2lQW0Wtlj4HrbkWqf8bQZUD+JZ+/XG7VxOAIe91T768xuJpjfevad96KXkdm2aFtXdBeCG34F7QCCwHHTxSpBl9NAO"
    "E9NGL3NiItz+Dw2SNWKJdXmL+zQZxCqNJOK+eU/A4WVg3Czj0I/A/cChX+rz6TpvIu2410zKuVwC2DmMn+6U5PtmhbfAmXSZ"
    "79N53pmM2cYjTGWQ4sA0nM5dK8PYwjqfQIWqx3NdSGkEtLUpu8lT10UU6Ad6lsWHqHggkRWNe+f/6bfGpReXMWxlBMj2cRSx"
    "brCLQZC8f9lcuL+7f4RmA3q9jso3mvSw9venmGHhJya0DXVBvWGOTh90QBEmpnfrW/BGTF/1+BbfGmcC+aItRk9eCO7ENRcy"
    "7fEwO86QGXE7zwKiKVcs8PC8oaPy58S43zpBCiHmiei1esZHb+rfLXYMATtRFyfin8Akkz2Ekz098DJefY7NH+XrFzEcZcwe"
    "gJiE3I60D4LipvlaoD8b9Uiie6Bh7ugGrY6KwvAa+t5SqIbTsJSyhhBYLNU+haHREpSYAFkSI+lylBRm78C3iYr+c6eaox8Q"
    "nhEnQJPoREqZFVRKZxFeCkL4dwlazY0rdF4lLqPP1tTu2tawvRFkVpBnVhcMmt5M2pKlBYjkyDH6xjMPItbSdNRRU9p6cLNK"
    "F8IOcZMZcZ7uYl3UvyLyKpA0a8M+14lAfD0Hxz6+"
    "\n";

// Adjacent literals join with nothing between them, so the break in the source adds no character.
// The form is the one read_public_key in update/minisign.cpp accepts: base64 of a whole public-key
// file, not of its key line alone. A replacement must belong to the secret key the tests sign
// with, since minisign_verify compares the key ids before it checks any signature.
const std::string_view kMinisignUpdateKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEU4RTZCMzY3MEYxOEMyOApSV1FvalBGd05tdU9qZ3hibHVwKzJq"
    "Ry9nV3BveDRwNWlUMmpQbGdnb1cxK3U5Z1c3eS91VWRMTQo=";

}  // namespace vesk::update
