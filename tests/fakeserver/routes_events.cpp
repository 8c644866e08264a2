// The live event stream of the sync space.
#include "fake_server.hpp"

namespace vesk::fake {

void add_event_routes(FakeServer& server) {
  server.route("GET", "/api/v1/events", Auth::Token, [&server](const Call& call, httplib::Response& res) {
    if (!FakeServer::require_sync_space(call, res)) return;
    EventHub& hub = server.events();
    auto stream = hub.open();
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, stream](std::size_t, httplib::DataSink& sink) {
          std::string frame;
          // Each call delivers one frame. When next returns false the stream is over: done() ends
          // the chunked body properly, and true tells httplib that this was no failure. A failed
          // write returns false instead, which ends the response.
          if (!hub.next(stream, frame)) {
            sink.done();
            return true;
          }
          return sink.write(frame.data(), frame.size());
        },
        [&hub, stream](bool) { hub.release(stream); });
  });
}

}  // namespace vesk::fake
