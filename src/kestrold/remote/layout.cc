// Where the blobs and the index live under base_path (or an object store URL's prefix), opening a
// run's transport from the configuration's URL, and placing a consistent copy of the index beside
// the blobs. A blob's remote name is base_path followed by its digest; the index's is base_path
// followed by index.sqlite.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/hash.h"
#include "remote/s3.h"
#include "remote/session.h"

namespace kestrold {
namespace {

constexpr const char* kIndexName = "index.sqlite";
constexpr const char* kTmpMarker = ".kestrold-tmp.";
// What was placed last, and where, so that a sync with nothing new sends no index either.
constexpr const char* kPlacedIndexRecord = "remote-index";

}  // namespace

std::string RemoteLayout::path_of(const std::string& name) const {
  return (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + name;
}

std::string RemoteLayout::blob(const std::string& digest) const { return path_of(prefix + digest); }

std::string RemoteLayout::index_name() const { return prefix + kIndexName; }

std::string RemoteLayout::index() const { return path_of(index_name()); }

RemoteLayout remote_layout(const std::string& base_path) {
  RemoteLayout l;
  std::size_t slash = base_path.rfind('/');
  if (slash == std::string::npos) {
    l.prefix = base_path;
    return l;
  }
  l.dir = base_path.substr(0, slash);
  if (l.dir.empty()) l.dir = "/";
  l.prefix = base_path.substr(slash + 1);
  return l;
}

bool starts_with_ci(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  return out;
}

std::string split_host_port(const std::string& authority, std::string& host, std::string& port,
                            bool& has_port) {
  has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return "has an unclosed \"[\"";
    host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "has text after \"]\"";
      has_port = true;
      port = after.substr(1);
    }
    return "";
  }
  std::size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    has_port = true;
    port = authority.substr(colon + 1);
    if (port.find(':') != std::string::npos)
      return "has more than one \":\" (write an IPv6 address in brackets)";
  }
  return "";
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int n = std::stoi(text);
  if (n < 1 || n > 65535) return false;
  port = n;
  return true;
}

bool is_remote_temporary(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTmpMarker) != std::string::npos;
}

Status open_remote(const Config& cfg, RemoteLink& link) {
  if (is_object_store_url(cfg.remote_url)) {
    ObjectStoreTarget target;
    Status s = parse_object_store_url(cfg.remote_url, target);
    if (!s.ok()) return s;
    ObjectStoreKeys keys;
    s = object_store_keys(cfg, keys);
    if (!s.ok()) return s;
    // The URL's prefix is the directory of blobs and index; base_path is the SFTP server's.
    link.layout = remote_layout(target.prefix.empty() ? "" : target.prefix + "/");
    link.session = open_object_store(target, keys, cfg.verify_tls);
    return Status::Ok();
  }
  RemoteTarget target;
  Status s = parse_remote_url(cfg.remote_url, cfg.remote_username, target);
  if (!s.ok()) return s;
  link.layout = remote_layout(cfg.remote_base_path);
  link.session = std::make_unique<RemoteSession>(target);
  return Status::Ok();
}

Status place_index(Db& db, const Config& cfg, RemoteLink& link, const RemoteEntry* remote_now) {
  LocalTempFile copy(cfg.data_dir, "index-upload");
  if (copy.path().empty())
    return Status::IOError("cannot create a copy of the index in " + cfg.data_dir + ": " +
                           std::strerror(copy.status().err_no()));
  ::unlink(copy.path().c_str());  // the backup creates the file afresh
  Status s = backup_index(db, copy.path());
  if (!s.ok()) return s.context("cannot copy the index for the remote");
  std::string digest;
  uint64_t size = 0;
  const std::string record_path = cfg.data_dir + "/" + kPlacedIndexRecord;
  std::string record;
  if (hash_file(copy.path(), digest, size).ok())
    record = digest + " " + std::to_string(size) + " " + cfg.remote_url + " " +
             link.layout.index() + "\n";
  std::string last;
  if (remote_now && remote_now->regular && remote_now->size == size && !record.empty() &&
      read_regular_file(record_path, record.size() + 1, last).ok() && last == record)
    return Status::Ok();
  std::vector<Upload> one(1);
  one[0].local = copy.path();
  one[0].remote = link.layout.index();
  link.session->upload(one);
  if (!one[0].done) return Status::IOError("the index was not placed on the remote: " + one[0].err);
  LocalTempFile next(cfg.data_dir, kPlacedIndexRecord);
  FILE* f = next.path().empty() ? nullptr : std::fopen(next.path().c_str(), "w");
  bool ok = f && std::fwrite(record.data(), 1, record.size(), f) == record.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  if (ok) ::rename(next.path().c_str(), record_path.c_str());
  return Status::Ok();
}

}  // namespace kestrold
