#include "platform/kube/watch_decoder.h"

#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

Result<WatchEvent> Decode(std::string_view frame) {
  nlohmann::json j = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Status::Error("watch stream: an event is not valid JSON");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string()) return Status::Error("watch stream: an event has no type");
  const std::string& t = type->get_ref<const std::string&>();
  WatchEvent event;
  if (t == "ADDED") {
    event.type = EventType::kAdded;
  } else if (t == "MODIFIED") {
    event.type = EventType::kModified;
  } else if (t == "DELETED") {
    event.type = EventType::kDeleted;
  } else if (t == "BOOKMARK") {
    event.type = EventType::kBookmark;
  } else if (t == "ERROR") {
    event.type = EventType::kError;
  } else {
    return Status::Errorf("got invalid watch event type: {}", t);
  }
  auto object = j.find("object");
  if (object == j.end() || !object->is_object()) return Status::Errorf("watch stream: a {} event has no object", t);
  event.object = std::move(*object);
  return event;
}

}  // namespace

bool WatchDecoder::HasPartial() const {
  for (size_t i = start_; i < buf_.size(); ++i) {
    if (!IsSpace(buf_[i])) return true;
  }
  return false;
}

Result<std::optional<WatchEvent>> WatchDecoder::Next() {
  for (; pos_ < buf_.size(); ++pos_) {
    if (pos_ - start_ >= kMaxEventBytes) {
      return Status::Errorf("watch stream: an event is longer than {} bytes", kMaxEventBytes);
    }
    char c = buf_[pos_];
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (depth_ == 0) {
      if (IsSpace(c)) continue;
      if (c != '{') return Status::Error("watch stream: expected a JSON object");
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      if (++depth_ > kMaxDepth)
        return Status::Errorf("watch stream: an event is nested deeper than {} levels", kMaxDepth);
    } else if (c == '}' || c == ']') {
      if (--depth_ > 0) continue;
      size_t end = ++pos_;
      Result<WatchEvent> event = Decode(std::string_view(buf_).substr(start_, end - start_));
      start_ = end;
      // Drop the bytes taken once they are the larger part of the buffer.
      if (start_ > buf_.size() / 2) {
        buf_.erase(0, start_);
        pos_ -= start_;
        start_ = 0;
      }
      if (!event.ok()) return event.status();
      return std::optional<WatchEvent>(std::move(event).value());
    }
  }
  return std::optional<WatchEvent>();
}

}  // namespace arkvale::kube
