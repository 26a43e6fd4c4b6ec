// The initial sync of resource types against a running cluster, for profiling and for
// /usr/bin/time -v (wall time, CPU time, peak memory).
//
//   list_sync_bench KUBECONFIG cache|controller TYPE...
//
// Each TYPE is [GROUP/]VERSION/RESOURCE ("v1/configmaps", "apps/v1/deployments"), listed
// across all namespaces, all types at once. "cache" runs one list-watch cache per type
// until each has synced; "controller" runs one watch controller per type, as a backup
// does, until each has handed over its whole initial listing, serialized to JSON text and
// taken by one receiver that drops it. Prints the objects, the bytes the caches hold (or
// the bytes of text received) and the elapsed time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/controller/controller.h"
#include "pkg/event/event.h"
#include "platform/cache/informer.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/kubeconfig.h"
#include "platform/sync/select.h"

namespace {

using namespace arkvale;

class JsonText final : public controller::Serializer {
 public:
  Result<std::string> ToYaml(const kube::Object& obj) const override { return obj.dump(); }
};

int Fail(const Status& s) {
  std::fprintf(stderr, "list_sync_bench: %s\n", s.message().c_str());
  return 1;
}

Result<kube::GroupVersionResource> ParseType(const std::string& text) {
  size_t last = text.rfind('/');
  if (last == std::string::npos || last == 0) return Status::Errorf("not [GROUP/]VERSION/RESOURCE: {}", text);
  size_t first = text.rfind('/', last - 1);
  if (first == std::string::npos) return kube::GroupVersionResource{"", text.substr(0, last), text.substr(last + 1)};
  return kube::GroupVersionResource{text.substr(0, first), text.substr(first + 1, last - first - 1),
                                    text.substr(last + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: list_sync_bench KUBECONFIG cache|controller TYPE...\n");
    return 2;
  }
  const std::string mode = argv[2];
  kube::LoadingRules rules;
  rules.explicit_path = argv[1];
  Result<kube::RestConfig> config = kube::BuildRestConfig(rules, {}, kube::InClusterSource{});
  if (!config.ok()) return Fail(config.status());
  Result<std::shared_ptr<kube::DynamicClient>> client = kube::DynamicClient::New(*config);
  if (!client.ok()) return Fail(client.status());
  std::vector<std::pair<std::string, std::shared_ptr<kube::ListerWatcher>>> sources;
  for (int i = 3; i < argc; ++i) {
    Result<kube::GroupVersionResource> gvr = ParseType(argv[i]);
    if (!gvr.ok()) return Fail(gvr.status());
    sources.emplace_back(gvr->resource, (*client)->Resource(*gvr).Namespace(""));
  }

  const auto started = std::chrono::steady_clock::now();
  std::atomic<size_t> objects{0};
  uint64_t held = 0;
  if (mode == "cache") {
    std::vector<std::unique_ptr<cache::Informer>> informers;
    std::vector<std::thread> runners;
    sync::Signal stop;
    for (auto& [name, lw] : sources) {
      cache::InformerOptions options;
      options.name = name;
      informers.push_back(std::make_unique<cache::Informer>(lw, options));
      informers.back()->AddEventHandler(
          {[&objects](const std::string&, const kube::Object&) { ++objects; }, nullptr, nullptr});
      runners.emplace_back([&stop, &informer = *informers.back()] { informer.Run(stop); });
    }
    Status failed;
    for (auto& informer : informers) {
      Status synced = informer->WaitForCacheSync(stop);
      if (!synced.ok()) failed = synced;
      held += informer->GetStore().PackedBytes();
    }
    stop.Close();
    for (std::thread& t : runners) t.join();
    if (!failed.ok()) return Fail(failed);
  } else if (mode == "controller") {
    auto objectFilter = std::make_shared<const controller::ObjectFilter>();
    auto factory =
        controller::NewFactory("", objectFilter, std::make_shared<JsonText>(), controller::kDefaultSyncTimeout);
    std::shared_ptr<event::Notifier> notifier = event::New();
    sync::Signal done;
    std::thread receiver([&] {
      std::optional<event::Notification> n;
      while (sync::Select({sync::SelectCase(notifier->ReadChan(), &n), sync::SelectCase(done)}) == 0) {
        ++objects;
        held += n->Yaml.size();
      }
    });
    std::vector<std::shared_ptr<controller::Interface>> controllers;
    std::vector<std::thread> starters;
    for (auto& [name, lw] : sources) {
      controllers.push_back(factory->NewController(lw, notifier, name));
      starters.emplace_back([ctrl = controllers.back()] { ctrl->Start(); });
    }
    Status failed;
    for (auto& ctrl : controllers) {
      ctrl->Stop();
      if (!ctrl->SyncError().ok()) failed = ctrl->SyncError();
    }
    for (std::thread& t : starters) t.join();
    done.Close();
    receiver.join();
    if (!failed.ok()) return Fail(failed);
  } else {
    std::fprintf(stderr, "list_sync_bench: unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu types, %s: %zu objects, %.1f MB %s, %.3f s\n", sources.size(), mode.c_str(), objects.load(),
              held / 1e6, mode == "cache" ? "held by the caches" : "of serialized text", seconds);
  return 0;
}
