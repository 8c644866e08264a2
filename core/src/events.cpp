#include "events.hpp"

#include <condition_variable>
#include <mutex>

#include "api/error.hpp"
#include "util/text.hpp"

namespace vesk {

namespace {

// One block (the text between two blank lines) as an event, or nothing for a dropped one.
std::optional<SseEvent> parse_block(std::string_view block) {
  std::string name = "message";
  std::string data;
  bool has_data = false;
  while (true) {
    auto nl = block.find('\n');
    std::string_view raw = block.substr(0, nl);
    std::string line = text::lossy_utf8(raw);
    std::string_view l = line;
    if (l.starts_with("event:")) {
      name = std::string(text::trim_unicode_whitespace(l.substr(6)));
    } else if (l.starts_with("data:")) {
      std::string_view rest = l.substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (has_data) data += '\n';
      data += rest;
      has_data = true;
    }
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
  if (!has_data && name == "message") return std::nullopt;
  return SseEvent{std::move(name), std::move(data)};
}

}  // namespace

Result<std::vector<SseEvent>> SseParser::push(std::string_view chunk) {
  // A "\r" left at the end of the buffer may pair with a "\n" at the start of this chunk.
  std::size_t from = buffer_.empty() ? 0 : buffer_.size() - 1;
  buffer_.append(chunk);
  std::size_t w = from;
  for (std::size_t r = from; r < buffer_.size(); ++r) {
    if (buffer_[r] == '\r' && r + 1 < buffer_.size() && buffer_[r + 1] == '\n') continue;
    buffer_[w++] = buffer_[r];
  }
  buffer_.resize(w);

  std::vector<SseEvent> events;
  std::size_t start = 0;
  // Nothing before the old tail can start a "\n\n": earlier pushes searched it.
  std::size_t search = from > 0 ? from - 1 : 0;
  while (true) {
    auto end = buffer_.find("\n\n", search);
    if (end == std::string::npos) break;
    if (auto ev = parse_block(std::string_view(buffer_).substr(start, end - start))) events.push_back(std::move(*ev));
    start = end + 2;
    search = start;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > max_pending_) {
    buffer_.clear();
    return fail(Error::other("an event is larger than " + std::to_string(max_pending_) + " bytes"));
  }
  return events;
}

namespace events {

namespace {

// The HTTP client's own text of a failure: a network error without its
// "can't reach the server: " prefix, any other error as shown.
std::string client_text(const Error& e) {
  if (e.kind() == ErrorKind::Network && e.causes().size() >= 2) return e.causes()[1];
  return e.display();
}

// Sleeps for `d` unless stopped first. False when stopped.
bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

enum class Outcome { Continue, End };

bool both_changes(const ServerEvent& queued, const ServerEvent& next) {
  return std::holds_alternative<ServerEvent::Changes>(queued.value) &&
         std::holds_alternative<ServerEvent::Changes>(next.value);
}

// Reads one open stream until it breaks or ends; sends what it delivers.
Outcome read_stream(api::Response& response, BoundedQueue<ServerEvent>& queue, std::stop_token stop,
                    std::chrono::milliseconds& delay, const Timings& timings) {
  SseParser parser;
  std::string reason;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) {
      if (chunk.error().is(ErrorKind::Interrupted)) return Outcome::End;
      reason = client_text(chunk.error());
      break;
    }
    if (!chunk->has_value()) {
      reason = "the server closed the connection";
      break;
    }
    auto events = parser.push(**chunk);
    if (!events) {
      reason = events.error().display();
      break;
    }
    for (auto& ev : *events) {
      std::optional<ServerEvent> out;
      if (ev.name == "hello") {
        delay = timings.first_delay;
        out = ServerEvent{ServerEvent::Hello{}};
      } else if (ev.name == "changes") {
        out = ServerEvent{ServerEvent::Changes{}};
      } else if (ev.name == "conflict") {
        // An unreadable conflict event is dropped without a trace.
        if (auto c = ConflictEvent::from_json_text(ev.data)) out = ServerEvent{ServerEvent::Conflict{std::move(*c)}};
      }
      // The engine reads the whole feed for any "changes": one queued unread is as good as many,
      // so a server announcing every stored item doesn't cost the engine a cycle per queueful.
      if (out && !queue.push_merged(std::move(*out), both_changes, stop)) return Outcome::End;
    }
  }
  if (!queue.push(ServerEvent{ServerEvent::Lost{std::move(reason)}}, stop)) return Outcome::End;
  return Outcome::Continue;
}

}  // namespace

void run(Client client, BoundedQueue<ServerEvent>& queue, std::stop_token stop, Timings timings) {
  std::chrono::milliseconds delay = timings.first_delay;
  while (!stop.stop_requested()) {
    auto response = client.events([&stop, &queue] { return stop.stop_requested() || queue.receiver_gone(); });

    if (!response) {
      const Error& e = response.error();
      if (e.is(ErrorKind::Interrupted)) return;
      if (e.http_status() == 401) {
        queue.push(ServerEvent{ServerEvent::SignedOut{}}, stop);
        delay = timings.signed_out_delay;
      } else if (!queue.push(ServerEvent{ServerEvent::Lost{e.root_text()}}, stop)) {
        return;
      }
    } else if (read_stream(*response, queue, stop, delay, timings) == Outcome::End) {
      return;
    }

    if (queue.receiver_gone()) return;
    if (!(timings.sleep ? timings.sleep(delay, stop) : sleep_for(delay, stop))) return;
    delay = std::min(delay * 2, timings.max_delay);
  }
}

}  // namespace events
}  // namespace vesk
