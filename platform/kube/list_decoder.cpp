#include "platform/kube/list_decoder.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>

#include "platform/yaml/json_error.h"

namespace arkvale::kube {

namespace {

using nlohmann::json;

// A stream buffer that pulls the text chunk by chunk from a ChunkReader. The parser reads
// through it character by character from the current chunk; only the current chunk is held.
class ChunkBuf final : public std::streambuf {
 public:
  explicit ChunkBuf(const ChunkReader& read) : read_(read) {}

  // Why the text ended early: the reader's error, OK when it simply ended.
  const Status& status() const { return status_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    chunk_.clear();
    while (chunk_.empty()) {
      Result<bool> more = read_(&chunk_);
      if (!more.ok()) {
        status_ = more.status();
        return traits_type::eof();
      }
      if (!*more) return traits_type::eof();
    }
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  const ChunkReader& read_;
  std::string chunk_;
  Status status_;
};

// Writes MessagePack in the encodings the JSON library reads back. A map's or an array's
// size is known only at its end: its header gets the widest form's room when it opens, and
// the content moves down to the header's real width when it closes.
class MsgpackWriter {
 public:
  void Clear() {
    out_.clear();
    open_.clear();
  }
  const std::vector<uint8_t>& bytes() const { return out_; }
  bool AtTop() const { return open_.empty(); }

  void Null() {
    element();
    out_.push_back(0xc0);
  }
  void Bool(bool v) {
    element();
    out_.push_back(v ? 0xc3 : 0xc2);
  }
  void Unsigned(uint64_t v) {
    element();
    putUnsigned(v);
  }
  void Integer(int64_t v) {
    element();
    if (v >= 0) {
      putUnsigned(static_cast<uint64_t>(v));
    } else if (v >= -32) {
      out_.push_back(static_cast<uint8_t>(static_cast<int8_t>(v)));
    } else if (v >= std::numeric_limits<int8_t>::min()) {
      out_.push_back(0xd0);
      putBig(static_cast<uint8_t>(static_cast<int8_t>(v)), 1);
    } else if (v >= std::numeric_limits<int16_t>::min()) {
      out_.push_back(0xd1);
      putBig(static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    } else if (v >= std::numeric_limits<int32_t>::min()) {
      out_.push_back(0xd2);
      putBig(static_cast<uint32_t>(static_cast<int32_t>(v)), 4);
    } else {
      out_.push_back(0xd3);
      putBig(static_cast<uint64_t>(v), 8);
    }
  }
  void Float(double v) {
    element();
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out_.push_back(0xcb);
    putBig(bits, 8);
  }
  void String(const std::string& s) {
    element();
    putString(s);
  }
  // A key of the innermost open map.
  void Key(const std::string& s) {
    ++open_.back().count;
    putString(s);
  }
  void Begin(bool map) {
    element();
    open_.push_back({out_.size(), 0, map});
    out_.resize(out_.size() + 5);
  }
  void End() {
    const Open o = open_.back();
    open_.pop_back();
    uint8_t header[5];
    size_t width;
    if (o.count <= 15) {
      header[0] = static_cast<uint8_t>((o.map ? 0x80 : 0x90) | o.count);
      width = 1;
    } else if (o.count <= 0xffff) {
      header[0] = o.map ? 0xde : 0xdc;
      header[1] = static_cast<uint8_t>(o.count >> 8);
      header[2] = static_cast<uint8_t>(o.count);
      width = 3;
    } else {
      header[0] = o.map ? 0xdf : 0xdd;
      for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<uint8_t>(o.count >> (24 - 8 * i));
      width = 5;
    }
    std::memcpy(out_.data() + o.at, header, width);
    if (width < 5) {
      std::memmove(out_.data() + o.at + width, out_.data() + o.at + 5, out_.size() - o.at - 5);
      out_.resize(out_.size() - (5 - width));
    }
  }

 private:
  struct Open {
    size_t at;  // offset of the header's room
    uint32_t count;
    bool map;
  };

  // Counts a value as an element of an open array (a map counts its keys).
  void element() {
    if (!open_.empty() && !open_.back().map) ++open_.back().count;
  }
  void putBig(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void putUnsigned(uint64_t v) {
    if (v < 128) {
      out_.push_back(static_cast<uint8_t>(v));
    } else if (v <= 0xff) {
      out_.push_back(0xcc);
      putBig(v, 1);
    } else if (v <= 0xffff) {
      out_.push_back(0xcd);
      putBig(v, 2);
    } else if (v <= 0xffffffff) {
      out_.push_back(0xce);
      putBig(v, 4);
    } else {
      out_.push_back(0xcf);
      putBig(v, 8);
    }
  }
  void putString(const std::string& s) {
    const size_t n = s.size();
    if (n <= 31) {
      out_.push_back(static_cast<uint8_t>(0xa0 | n));
    } else if (n <= 0xff) {
      out_.push_back(0xd9);
      putBig(n, 1);
    } else if (n <= 0xffff) {
      out_.push_back(0xda);
      putBig(n, 2);
    } else {
      out_.push_back(0xdb);
      putBig(n, 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }

  std::vector<uint8_t> out_;
  std::vector<Open> open_;
};

// Parser events of one list page. Depths count the open maps and arrays: the list is at
// depth 1, its "items" array at 2, an item at 3 and the item's metadata at 4.
class ListSax {
 public:
  // Items go to *items; with a `sink`, every item that is complete when read goes to the
  // sink instead, and only those that wait for the list's apiVersion or kind to *items.
  ListSax(std::deque<PackedObject>* items, const std::vector<std::string>& omit, const ItemSink* sink = nullptr)
      : items_(items), omit_(omit), sink_(sink) {}

  bool null() {
    if (inItem() && !skipScalar()) packer_.Null();
    return true;
  }
  bool boolean(bool v) {
    if (inItem() && !skipScalar()) packer_.Bool(v);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (inItem() && !skipScalar()) packer_.Integer(v);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (inItem() && !skipScalar()) packer_.Unsigned(v);
    return true;
  }
  bool number_float(json::number_float_t v, const std::string& /*text*/) {
    if (inItem() && !skipScalar()) packer_.Float(v);
    return true;
  }
  bool string(std::string& v) {
    if (inItem()) {
      if (skipScalar()) return true;
      packer_.String(v);
      if (depth_ == 3 && key_ == "apiVersion") has_api_version_ = true;
      if (depth_ == 3 && key_ == "kind") has_kind_ = true;
      if (depth_ == 4 && in_item_metadata_) {
        if (key_ == "name") item_.name = v;
        if (key_ == "namespace") item_.name_space = v;
        if (key_ == "resourceVersion") item_.resource_version = v;
      }
    } else if (depth_ == 1) {
      if (key_ == "apiVersion") {
        api_version_ = v;
        has_list_api_version_ = true;
      } else if (key_ == "kind") {
        kind_ = v;
        has_list_kind_ = true;
      }
    } else if (depth_ == 2 && in_list_metadata_) {
      if (key_ == "resourceVersion") page_.resource_version = v;
      if (key_ == "continue") page_.continue_token = v;
    }
    return true;
  }
  bool binary(json::binary_t& /*v*/) { return true; }  // not produced by the JSON parser

  bool start_object(size_t /*size*/) { return open(true); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (skip_depth_ != 0) return true;
    if (inItem() && depth_ == 4 && in_item_metadata_ && std::find(omit_.begin(), omit_.end(), k) != omit_.end()) {
      skip_depth_ = depth_;  // the value that follows is left out
      return true;
    }
    if (inItem()) packer_.Key(k);
    if (depth_ <= 3) key_ = k;
    if (depth_ == 4 && in_item_metadata_) key_ = k;
    return true;
  }

  bool parse_error(size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    error_ = yaml::WithoutInputExcerpt(e.what());  // the excerpt may be a Secret's value
    return false;
  }

  const std::string& error() const { return error_; }

  // After a successful parse: fills apiVersion and kind into items that had none and that
  // were packed before the list's own fields had been read.
  Result<ListPage> Finish() {
    if (!top_object_) return Status::Error("no map at the top");
    for (size_t i : unfilled_) {
      Result<Object> obj = (*items_)[i].Unpack();
      if (!obj.ok()) return obj.status();
      fill(*obj);
      PackedObject repacked = PackedObject::Pack(*obj);
      (*items_)[i] = std::move(repacked);
    }
    return std::move(page_);
  }

 private:
  bool inItem() const { return in_item_; }
  // True when the scalar just read is the value of an omitted field; ends the omission.
  bool skipScalar() {
    if (skip_depth_ == 0) return false;
    if (depth_ == skip_depth_) skip_depth_ = 0;
    return true;
  }

  bool open(bool map) {
    if (depth_ >= kMaxListDepth) {
      error_ = fmt::format("nested deeper than {} levels", kMaxListDepth);
      return false;
    }
    if (depth_ == 0) {
      if (!map) {
        error_ = "the text is an array";
        return false;
      }
      top_object_ = true;
    }
    if (skip_depth_ != 0) {
      ++depth_;
      return true;
    }
    if (inItem()) {
      packer_.Begin(map);
      if (depth_ == 3 && map && key_ == "metadata") in_item_metadata_ = true;
    } else if (depth_ == 2 && in_items_ && map) {
      in_item_ = true;
      has_api_version_ = has_kind_ = false;
      item_ = PackedObject();
      packer_.Clear();
      packer_.Begin(true);
    } else if (depth_ == 1) {
      in_items_ = !map && key_ == "items";
      in_list_metadata_ = map && key_ == "metadata";
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (skip_depth_ != 0) {
      if (depth_ == skip_depth_) skip_depth_ = 0;  // the omitted value has ended
      return true;
    }
    if (inItem()) {
      if (depth_ == 3) in_item_metadata_ = false;
      if (depth_ == 2) {
        finishItem();
        return true;
      }
      packer_.End();
    } else if (depth_ == 1) {
      in_items_ = in_list_metadata_ = false;
    }
    return true;
  }

  void finishItem() {
    if (!has_api_version_ && has_list_api_version_) {
      packer_.Key("apiVersion");
      packer_.String(api_version_);
    }
    if (!has_kind_ && has_list_kind_) {
      packer_.Key("kind");
      packer_.String(itemKind());
    }
    packer_.End();
    const std::vector<uint8_t>& bytes = packer_.bytes();
    item_.msgpack = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
    const bool unfilled = (!has_api_version_ && !has_list_api_version_) || (!has_kind_ && !has_list_kind_);
    if (sink_ != nullptr && !unfilled) {
      (*sink_)(std::move(item_));
    } else {
      if (unfilled) unfilled_.push_back(items_->size());
      items_->push_back(std::move(item_));
    }
    item_ = PackedObject();
    in_item_ = false;
  }

  std::string itemKind() const {
    std::string kind = kind_;
    if (kind.ends_with("List")) kind.resize(kind.size() - 4);
    return kind;
  }

  void fill(Object& obj) const {
    if (!obj.contains("apiVersion")) obj["apiVersion"] = api_version_;
    if (!obj.contains("kind")) obj["kind"] = itemKind();
  }

  std::deque<PackedObject>* const items_;
  const std::vector<std::string>& omit_;
  const ItemSink* const sink_;
  int skip_depth_ = 0;  // while an omitted value is read: the depth of its key, else 0
  MsgpackWriter packer_;
  int depth_ = 0;
  std::string key_;  // the last key read at depth 1, 3 or in an item's metadata
  bool in_items_ = false;
  bool in_list_metadata_ = false;
  bool in_item_ = false;
  bool in_item_metadata_ = false;
  bool has_api_version_ = false;
  bool has_kind_ = false;
  bool top_object_ = false;
  bool has_list_api_version_ = false;
  bool has_list_kind_ = false;
  PackedObject item_;  // the item being read, without its bytes
  std::string api_version_, kind_;
  std::vector<size_t> unfilled_;
  ListPage page_;
  std::string error_;
};

}  // namespace

namespace {

Result<ListPage> decodeList(const std::string& source, const ChunkReader& read, std::deque<PackedObject>* items,
                            const std::vector<std::string>& omit, const ItemSink* sink) {
  ChunkBuf buf(read);
  std::istream in(&buf);
  ListSax sax(items, omit, sink);
  bool parsed = false;
  try {
    parsed = json::sax_parse(in, &sax);
  } catch (const std::exception& e) {  // from the stream or an allocation
    if (buf.status().ok()) {
      return Status::Errorf("the answer to {} is not a JSON object: {}", source, yaml::WithoutInputExcerpt(e.what()));
    }
  }
  if (!buf.status().ok()) return buf.status();
  if (!parsed) return Status::Errorf("the answer to {} is not a JSON object: {}", source, sax.error());
  Result<ListPage> page = sax.Finish();
  if (!page.ok()) return page.status().Wrap("the answer to " + source + " is not a JSON object");
  return page;
}

}  // namespace

Result<ListPage> DecodeList(const std::string& source, const ChunkReader& read, std::deque<PackedObject>* items,
                            const std::vector<std::string>& omit) {
  return decodeList(source, read, items, omit, nullptr);
}

Result<ListPage> DecodeList(const std::string& source, const ChunkReader& read, const ItemSink& sink,
                            const std::vector<std::string>& omit) {
  std::deque<PackedObject> held;
  ARK_ASSIGN_OR_RETURN(ListPage page, decodeList(source, read, &held, omit, &sink));
  for (; !held.empty(); held.pop_front()) sink(std::move(held.front()));
  return page;
}

}  // namespace arkvale::kube
