// Notifications from the watch controllers to the dump recorder, and the notifier that
// hands them over.
//
// The notifier is a one-way rendezvous: Send returns only once the receiver has taken the
// notification, so the single receiver paces every sender and no notification waits in
// memory between the two sides.
#ifndef ARKVALE_PKG_EVENT_EVENT_H_
#define ARKVALE_PKG_EVENT_EVENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync/channel.h"

namespace arkvale::event {

// What the recorder is to do with an object's file.
enum Action : int64_t {
  Delete = 0,  // the object is gone: remove its file
  Upsert = 1,  // the object exists: its file is to hold Yaml
};

// A notification about one object. Built with every field left empty, it is a deletion.
struct Notification {
  event::Action Action = Delete;
  // The object's key in its controller's cache: namespace/name, or name when
  // cluster-scoped.
  std::string Key;
  // The sending controller's name: the object's lowercased kind, with "." and the group after
  // it when another type of the backup has the same kind. The first part of the file's name.
  std::string Kind;
  // For Upsert, the object's YAML text; empty for Delete.
  std::string Yaml;
};

// Many senders, one receiver. Thread-safe.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The receiving end; every call returns the same one. The receiver obtains it before it
  // waits for the first notification.
  virtual sync::Receiver<Notification>& ReadChan() = 0;
  // Hands `n` to the receiver; returns once the receiver has taken it. No time limit.
  virtual void Send(Notification n) = 0;
};

// The notifier over a queue without buffer: every transfer is a rendezvous between one
// sender and the receiver. The queue is never closed.
class Unbuffered final : public Notifier {
 public:
  sync::Receiver<Notification>& ReadChan() override { return c; }
  void Send(Notification n) override { c.Send(std::move(n)); }

 private:
  sync::Channel<Notification> c{0};
};

// A notifier with a fresh queue without buffer.
inline std::shared_ptr<Notifier> New() { return std::make_shared<Unbuffered>(); }

}  // namespace arkvale::event

#endif  // ARKVALE_PKG_EVENT_EVENT_H_
