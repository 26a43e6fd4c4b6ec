/*
 * Turns list, watch, create and update calls on one resource into HTTP requests, and the answers
 * back into objects. Reads go through Transport::Open as streams: a list decodes page after page
 * until no continue token comes back, while a watch wraps its stream in a decoder that yields one
 * event per call. Writes go through Transport::Do with the whole object as JSON. The paths start
 * from collectionPath, to which a query or an object's name is added.
 */
#include "platform/kube/dynamic.h"

#include <atomic>

#include "platform/kube/list_decoder.h"
#include "platform/kube/util.h"
#include "platform/kube/watch_decoder.h"
#include "platform/log/log.h"

namespace arkvale::kube {

namespace {

using internal::QueryEscape;
using nlohmann::json;

// Appends one escaped parameter, with '?' while the query is still empty and '&' after that. An
// empty value adds nothing, so an unset option is not sent at all.
void AddParam(std::string* query, const char* name, const std::string& value) {
  if (value.empty()) return;
  *query += query->empty() ? '?' : '&';
  *query += name;
  *query += '=';
  *query += QueryEscape(value);
}

// Selectors and limit are repeated for each page; only the last parameter changes. With limit 500
// and resource version 0 the first page asks "?limit=500&resourceVersion=0", and a page continued
// with token abc asks "?limit=500&continue=abc".
std::string ListQuery(const ListOptions& options, const std::string& continue_token) {
  std::string q;
  AddParam(&q, "labelSelector", options.label_selector);
  AddParam(&q, "fieldSelector", options.field_selector);
  if (options.limit > 0) AddParam(&q, "limit", std::to_string(options.limit));
  if (continue_token.empty()) {
    AddParam(&q, "resourceVersion", options.resource_version);
  } else {
    AddParam(&q, "continue", continue_token);  // a continued list may not name a version
  }
  return q;
}

// The query starts out non-empty, so AddParam joins the rest with '&'. options.limit plays no part
// in a watch.
std::string WatchQuery(const ListOptions& options) {
  std::string q = "?watch=true";
  AddParam(&q, "labelSelector", options.label_selector);
  AddParam(&q, "fieldSelector", options.field_selector);
  AddParam(&q, "resourceVersion", options.resource_version);
  if (options.allow_watch_bookmarks) AddParam(&q, "allowWatchBookmarks", "true");
  if (options.timeout_seconds > 0) AddParam(&q, "timeoutSeconds", std::to_string(options.timeout_seconds));
  return q;
}

class HttpWatchStream : public WatchStream {
 public:
  explicit HttpWatchStream(std::unique_ptr<HttpStream> stream) : stream_(std::move(stream)) {}

  Result<std::optional<WatchEvent>> Next() override {
    std::string chunk;
    while (true) {
      // The decoder is asked before the stream is read: one chunk can complete several events, and
      // reading first could block while a finished event waits. A chunk that completes none sends
      // the loop round for more bytes.
      Result<std::optional<WatchEvent>> event = decoder_.Next();
      if (!event.ok() || event->has_value()) return event;
      if (ended_) return std::optional<WatchEvent>();
      chunk.clear();
      ARK_ASSIGN_OR_RETURN(bool more, stream_->Read(&chunk));
      if (!more) {
        ended_ = true;
        // Bytes left over at the end mean the connection broke within an event, which is an error.
        // After Stop such a cut is expected, and the watch ends like a finished one, with an empty
        // optional.
        if (!stopped_.load() && decoder_.HasPartial()) return Status::Error("watch stream: ended inside an event");
        return std::optional<WatchEvent>();
      }
      decoder_.Feed(chunk);
    }
  }

  void Stop() override {
    // Set before the stream is stopped, so that a consumer whose Read ends because of the stop
    // already sees the flag and does not report a half-received event. Atomic because Stop may run
    // on another thread than Next.
    stopped_.store(true);
    stream_->Stop();
  }

 private:
  const std::unique_ptr<HttpStream> stream_;
  std::atomic<bool> stopped_{false};
  // Used by the consumer thread only.
  WatchDecoder decoder_;
  bool ended_ = false;
};

}  // namespace

Result<std::shared_ptr<DynamicClient>> DynamicClient::New(const RestConfig& config) {
  ARK_ASSIGN_OR_RETURN(std::shared_ptr<Transport> transport, Transport::New(config));
  return std::make_shared<DynamicClient>(std::move(transport));
}

ResourceClient::ResourceClient(std::shared_ptr<Transport> transport, GroupVersionResource gvr, std::string ns)
    : transport_(std::move(transport)), gvr_(std::move(gvr)), ns_(std::move(ns)) {}

// The core group lives under /api, named groups under /apis: pods of v1 in shop give
// "/api/v1/namespaces/shop/pods", deployments of apps/v1 without a namespace
// "/apis/apps/v1/deployments".
std::string ResourceClient::collectionPath() const {
  std::string path = gvr_.group.empty() ? "/api/" + gvr_.version : "/apis/" + gvr_.group + "/" + gvr_.version;
  if (!ns_.empty()) path += "/namespaces/" + QueryEscape(ns_);
  return path + "/" + gvr_.resource;
}

Result<ObjectList> ResourceClient::List(const ListOptions& options) {
  ObjectList out;
  ARK_ASSIGN_OR_RETURN(out.resource_version, listPages(options, &out.items, nullptr));
  return out;
}

Result<std::string> ResourceClient::ListEach(const ListOptions& options, const ItemSink& sink) {
  return listPages(options, nullptr, &sink);
}

// Serves both List and ListEach: items go to `sink` when it is set, otherwise to `items`, so one
// of the two must be non-null. The query is built anew for each page from the token of the page
// before.
Result<std::string> ResourceClient::listPages(const ListOptions& options, std::deque<PackedObject>* items,
                                              const ItemSink* sink) {
  std::string resource_version;
  std::string continue_token;
  do {
    std::string path = collectionPath() + ListQuery(options, continue_token);
    // The answer is read as it arrives, each item packed once its last byte is in.
    ARK_ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> stream,
                         transport_->Open({.path = path, .retry_throttled = true, .stall_seconds = kListStallSeconds}));
    HttpStream& body = *stream;
    const ChunkReader read = [&body](std::string* chunk) { return body.Read(chunk); };
    Result<ListPage> page = sink != nullptr ? DecodeList("GET " + path, read, *sink, options.omit_metadata_fields)
                                            : DecodeList("GET " + path, read, items, options.omit_metadata_fields);
    // A failure on a later page fails the whole listing, but items already handed to the sink are
    // not taken back.
    if (!page.ok()) return page.status();
    // Overwritten by each page, so the caller gets the version of the last one.
    resource_version = std::move(page->resource_version);
    continue_token = std::move(page->continue_token);
  } while (!continue_token.empty());
  return resource_version;
}

Result<std::unique_ptr<WatchStream>> ResourceClient::Watch(const ListOptions& options) {
  ARK_ASSIGN_OR_RETURN(std::unique_ptr<HttpStream> stream,
                       transport_->Open({.path = collectionPath() + WatchQuery(options), .retry_throttled = true}));
  return std::unique_ptr<WatchStream>(std::make_unique<HttpWatchStream>(std::move(stream)));
}

Result<Object> ResourceClient::Create(const Object& object, const CreateOptions& options) {
  // The namespace in the path is that of this client; the object's own metadata is not consulted.
  HttpRequest request{.method = "POST",
                      .path = collectionPath() + (options.dry_run ? "?dryRun=All" : ""),
                      .content_type = "application/json"};
  return send(std::move(request), object);
}

Result<Object> ResourceClient::Update(const Object& object, const CreateOptions& options) {
  const Object* name = nullptr;
  if (auto meta = object.is_object() ? object.find("metadata") : object.end();
      meta != object.end() && meta->is_object()) {
    if (auto it = meta->find("name"); it != meta->end() && it->is_string()) name = &*it;
  }
  // The name becomes the last path segment. Without it the PUT would address the collection, so a
  // missing, non-string or empty name fails before anything is sent.
  if (name == nullptr || name->get_ref<const std::string&>().empty()) {
    return Status::Error("failed to update the object: it has no metadata.name");
  }
  return send(
      {.method = "PUT",
       .path = collectionPath() + "/" + QueryEscape(name->get<std::string>()) + (options.dry_run ? "?dryRun=All" : ""),
       .content_type = "application/json"},
      object);
}

Result<Object> ResourceClient::send(HttpRequest request, const Object& object) {
  // dump throws when a string in the object is not valid UTF-8; the exception is turned into a
  // Status here and no request goes out.
  try {
    request.body = object.dump();
  } catch (const json::exception& e) {
    return Status::Errorf("failed to encode the object: {}", e.what());
  }
  ARK_ASSIGN_OR_RETURN(HttpResponse response, transport_->Do(request));
  // Without exceptions a malformed body parses to a discarded value, which is not an object
  // either, so one check covers broken JSON and JSON of another type.
  json answer = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) {
    return Status::Errorf("the answer to {} {} is not a JSON object", request.method, request.path);
  }
  return answer;
}

}  // namespace arkvale::kube
