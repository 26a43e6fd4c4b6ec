/*
 * Builds the command that lists backup archives in a bucket. A run checks its arguments, resolves
 * the store's settings, fetches the objects under the prefix, drops those that are not archives,
 * sorts the rest and prints a table or JSON. Output comes last, so a failure in an earlier step
 * returns its status with nothing printed here.
 */
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/cmds/cmds.h"
#include "platform/objectstore/client.h"
#include "platform/signal/signal.h"

namespace arkvale::cmds {

namespace {

constexpr char kListHelp[] =
    "List the backup archives in object storage\n"
    "\n"
    "Lists the archives (keys ending in .zip or .zip.age) whose keys begin with PREFIX in BUCKET, newest first, with "
    "their size in bytes and the time the object store gives them. -o json writes one JSON document with the keys "
    "bucket, prefix and archives (a list of objects with key, size and time).\n"
    "\n"
    "The object store comes from AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION (or "
    "AWS_DEFAULT_REGION), AWS_ENDPOINT_URL or --s3-endpoint, and the shared credentials and config files with "
    "AWS_PROFILE.";

// The match is on the end of the key and is case-sensitive: "a.zip" and "a.zip.age" pass, "a.ZIP"
// and "notes.txt" do not.
bool isArchiveKey(const std::string& key) { return key.ends_with(".zip") || key.ends_with(".zip.age"); }

// Newest first; objects of the same time by key.
void sortNewestFirst(std::vector<objectstore::ObjectInfo>& objects) {
  std::sort(objects.begin(), objects.end(), [](const objectstore::ObjectInfo& a, const objectstore::ObjectInfo& b) {
    // The times are compared as text, which is chronological only while they share one fixed-width
    // format with the largest unit first, as ISO 8601 has.
    if (a.last_modified != b.last_modified) return a.last_modified > b.last_modified;
    // std::sort is not stable, so without this tie-break objects with equal times could come out
    // in any order.
    return a.key < b.key;
  });
}

// A key shown in the table: control characters as \xNN.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without the cast. A newline becomes \x0a, so a key cannot break its row.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

void printTable(std::ostream& out, const objectstore::ObjectURL& where,
                const std::vector<objectstore::ObjectInfo>& archives) {
  if (archives.empty()) {
    out << "no archive under " << printable(where.String()) << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"KEY", "SIZE", "TIME"}};
  for (const objectstore::ObjectInfo& a : archives) {
    rows.push_back({printable(a.key), std::to_string(a.size), printable(a.last_modified)});
  }
  std::vector<size_t> width(3, 0);
  for (const auto& row : rows) {
    // The heading row is measured too: for keys of 5 and 8 bytes the first column is 8 wide, and
    // it never gets narrower than "KEY".
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    // The last column is not padded, so rows get no trailing spaces from it.
    out << fmt::format("{:<{}}   {:<{}}   {}\n", row[0], width[0], row[1], width[1], row[2]);
  }
}

}  // namespace

std::unique_ptr<cli::Command> NewCmdList() {
  auto cmd =
      std::make_unique<cli::Command>("list s3://BUCKET/PREFIX", "List the backup archives in a bucket", kListHelp);
  auto output = std::make_shared<std::string>();
  cmd->Flags().StringVarP(output.get(), "output", 'o', "", "Output format: json (default: a table)");
  cmd->run = [output](cli::Command& self, const std::vector<std::string>& args) -> Status {
    if (args.size() != 1) return Status::Errorf("accepts 1 arg(s), received {}", args.size());
    // Checked before the store is contacted, so a mistyped format costs no request.
    if (!output->empty() && *output != "json") {
      return Status::Errorf("unknown output format \"{}\" (allowed: json)", *output);
    }
    ARK_ASSIGN_OR_RETURN(objectstore::ObjectURL where, objectstore::ParseObjectURL(args[0]));
    ARK_ASSIGN_OR_RETURN(objectstore::Settings settings, objectstore::ResolveSettings());
    objectstore::Client::Options options;
    // Gives the client a way to notice SIGINT or SIGTERM: an OK status until a signal has come,
    // then the interruption as an error.
    options.cancelled = [] { return signals::IsInterrupted() ? signals::InterruptedError() : Status(); };
    ARK_ASSIGN_OR_RETURN(std::unique_ptr<objectstore::Client> client,
                         objectstore::Client::New(std::move(settings), std::move(options)));
    ARK_ASSIGN_OR_RETURN(std::vector<objectstore::ObjectInfo> objects, client->List(where.bucket, where.key));
    // The listing is by prefix alone, so other objects under it arrive as well and are removed
    // here, for both output formats.
    std::erase_if(objects, [](const objectstore::ObjectInfo& o) { return !isArchiveKey(o.key); });
    sortNewestFirst(objects);
    if (*output == "json") {
      nlohmann::json doc = {{"bucket", where.bucket}, {"prefix", where.key}, {"archives", nlohmann::json::array()}};
      for (const objectstore::ObjectInfo& a : objects) {
        // Keys go in unescaped, unlike in the table, since the JSON dump escapes control
        // characters itself.
        doc["archives"].push_back({{"key", a.key}, {"size", a.size}, {"time", a.last_modified}});
      }
      // Keys need not be valid UTF-8; such bytes are replaced rather than failing the dump.
      self.Out() << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    } else {
      printTable(self.Out(), where, objects);
    }
    // Finding no archive is also a success: the table gives way to a message, and the JSON has an
    // empty archives list.
    return Status();
  };
  return cmd;
}

}  // namespace arkvale::cmds
