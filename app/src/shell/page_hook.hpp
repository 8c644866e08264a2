// A way for the application's own tests to run script in the settings page, built only into test
// builds (CMake's VESK_PAGE_HOOK; never into a release: the script runs with the page's bridge).
// When VESK_TEST_PAGE_HOOK names a Unix socket the test listens on, the window connects to it;
// each line the test sends is a JSON object {"script": body}, run as the body of an async
// function in the page's world, and each answer is one line back, in the order the scripts end:
// {"ok": true, "value": <the returned value as JSON, null when it has none>} or
// {"ok": false, "error": <the exception's text>}.
//
// Thread rule: main thread only (GTK's).
#pragma once

typedef struct _WebKitWebView WebKitWebView;

namespace vesk::page_hook {

inline constexpr const char* kSocketVariable = "VESK_TEST_PAGE_HOOK";

// Connects the view to the test's socket when the variable is set; does nothing otherwise. The
// hook keeps the view until the test closes its end.
void attach(WebKitWebView* view);

}  // namespace vesk::page_hook
