#include "events.hpp"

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

}  // namespace vesk
