/*
 * Turns pending records into spool text and back, and keeps that text in a file that is replaced
 * whole. Going out, records become escaped lines in a buffer that is handed on to a string or a
 * descriptor; coming in, the version line sets the limits for the item lines that are then split
 * and checked. spool_load and spool_store take no lock themselves: a caller holds a spool_lock
 * across loading, merging and storing.
 */
#include "common/spool.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <sstream>

#include "common/config.h"
#include "common/debug_log.h"
#include "common/number_text.h"
#include "common/record_line.h"
#include "common/write_all.h"

namespace {

constexpr size_t SPOOL_COLUMNS = 15;

// Undoes put_escaped, taking a backslash and the byte after it as a pair. A backslash at the very
// end, or before any other letter, fails the text.
bool unescape(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      default: return false;
    }
  }
  return true;
}

bool parse_address(std::string_view text, uint32_t& out) {
  if (text.size() > 15) return false;
  char buf[16];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  struct in_addr a {};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  out = a.s_addr;
  return true;
}

// The version lines read, with the largest sum or count each allows.
constexpr const char* SPOOL_VERSION_1_LINE = "tollmark-spool 1";
// A version 1 line with 4294967296 in bytes is refused as a bad value; under version 2 the same
// line is read.
constexpr uint64_t VERSION_1_MAX = std::numeric_limits<uint32_t>::max();
constexpr uint64_t VERSION_2_MAX = std::numeric_limits<uint64_t>::max();

bool parse_item(std::string_view line, uint64_t sum_max, spooled_record& item, const char*& why) {
  std::string_view col[SPOOL_COLUMNS];
  size_t n = 0;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    if (n == SPOOL_COLUMNS) {
      why = "too many columns";
      return false;
    }
    col[n++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (n != SPOOL_COLUMNS) {
    why = "too few columns";
    return false;
  }
  ipdata& r = item.record;
  uint32_t proto = 0, srcport = 0, dstport = 0, has_user = 0;
  int64_t from = 0, when = 0;
  std::string user;
  // Bounding the times by time_t keeps the casts below from changing a value where time_t is
  // narrower than 64 bits.
  constexpr int64_t tmin = std::numeric_limits<time_t>::min(), tmax = std::numeric_limits<time_t>::max();
  why = "bad value";
  if (!valid_origin(col[0])) {
    why = "bad origin";
    return false;
  }
  item.origin.assign(col[0]);
  if (!parse_number<uint64_t>(col[1], 0, std::numeric_limits<uint64_t>::max(), item.seq)) return false;
  if (!parse_address(col[2], r.src) || !parse_address(col[3], r.dst)) {
    why = "bad address";
    return false;
  }
  if (!parse_number<uint32_t>(col[4], 0, 255, proto) || !parse_number<uint32_t>(col[5], 0, 65535, srcport) ||
      !parse_number<uint32_t>(col[6], 0, 65535, dstport) || !parse_number<uint64_t>(col[7], 0, sum_max, r.bytes) ||
      !parse_number<uint64_t>(col[8], 0, sum_max, r.bytesout) ||
      !parse_number<uint64_t>(col[9], 0, sum_max, r.count) || !parse_number<int64_t>(col[10], tmin, tmax, from) ||
      !parse_number<int64_t>(col[11], tmin, tmax, when) || !parse_number<uint32_t>(col[12], 0, 1, has_user))
    return false;
  // The user column is unescaped even when has_user is 0, so a bad escape there still fails the
  // line.
  if (!unescape(col[13], r.devname) || !unescape(col[14], user)) {
    why = "bad escape";
    return false;
  }
  r.proto = static_cast<uint8_t>(proto);
  r.srcport = static_cast<uint16_t>(srcport);
  r.dstport = static_cast<uint16_t>(dstport);
  r.from = static_cast<time_t>(from);
  r.when = static_cast<time_t>(when);
  // The flag decides, not the text: has_user 1 with an empty column gives an empty user, has_user
  // 0 a null pointer.
  r.user = has_user == 1 ? std::make_shared<const std::string>(std::move(user)) : nullptr;
  r.next = nullptr;
  return true;
}

// The directory entry of a rename or unlink reaches the disk only with the
// directory synced.
void sync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Passes a regular file owned by the effective user with no permission bit for group or others:
// 0600 passes, 0640 fails. Callers pass the fstat of an open descriptor, so the file checked is
// the file used.
bool private_file_of_ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

namespace {

// A line's room: the fixed columns at their widest, the two texts escaped.
size_t spool_line_room(const ipdata& r) { return 256 + 2 * (r.devname.size() + (r.user ? r.user->size() : 0)); }

// The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of the
// 21 it is given.
char* put_signed(char* at, int64_t value) { return std::to_chars(at, at + 21, value).ptr; }

// Writes the bytes in memory order, which for an address in network order is the order of the
// dotted quad on any host.
char* put_address(char* at, uint32_t addr) {
  const auto* octet = reinterpret_cast<const unsigned char*>(&addr);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *at++ = '.';
    at = std::to_chars(at, at + 3, octet[i]).ptr;
  }
  return at;
}

// A byte becomes at most two, hence the factor 2 in spool_line_room. With TAB and LF escaped, no
// text can add a column or a line.
char* put_escaped(char* at, const std::string& text) {
  for (char c : text) {
    switch (c) {
      case '\\': *at++ = '\\'; *at++ = '\\'; break;
      case '\t': *at++ = '\\'; *at++ = 't'; break;
      case '\n': *at++ = '\\'; *at++ = 'n'; break;
      case '\r': *at++ = '\\'; *at++ = 'r'; break;
      default: *at++ = c;
    }
  }
  return at;
}

// One item line into at, which has spool_line_room bytes; returns its end.
char* put_spool_line(char* at, const pending_record& p) {
  const ipdata& r = *p.record;
  at = std::copy(p.origin.begin(), p.origin.end(), at);
  *at++ = '\t';
  at = put_number(at, p.seq);
  *at++ = '\t';
  at = put_address(at, r.src);
  *at++ = '\t';
  at = put_address(at, r.dst);
  for (uint64_t v : {uint64_t{r.proto}, uint64_t{r.srcport}, uint64_t{r.dstport}, r.bytes, r.bytesout, r.count}) {
    *at++ = '\t';
    at = put_number(at, v);
  }
  *at++ = '\t';
  at = put_signed(at, static_cast<int64_t>(r.from));
  *at++ = '\t';
  at = put_signed(at, static_cast<int64_t>(r.when));
  *at++ = '\t';
  *at++ = r.user ? '1' : '0';
  *at++ = '\t';
  at = put_escaped(at, r.devname);
  *at++ = '\t';
  if (r.user) at = put_escaped(at, *r.user);
  *at++ = '\n';
  return at;
}

// The spool's text in pieces: whole items gathered in a buffer and handed
// to emit, so that a large spool never stands in memory as one text.
template <typename Emit>
bool emit_spool(const std::vector<pending_record>& records, Emit emit) {
  constexpr size_t BUFFER_BYTES = 256 * 1024;
  std::string buffer;
  buffer.resize(BUFFER_BYTES);
  size_t used = 0;
  auto put = [&](const char* text, size_t size) {
    std::memcpy(buffer.data() + used, text, size);
    used += size;
  };
  put(SPOOL_VERSION_LINE, std::strlen(SPOOL_VERSION_LINE));
  put("\n", 1);
  // The records lie wherever the table's pool put them: ask for a few ahead
  // so that their cache misses overlap.
  constexpr size_t PREFETCH_AHEAD = 6;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + PREFETCH_AHEAD < records.size()) {
      const char* ahead = reinterpret_cast<const char*>(records[i + PREFETCH_AHEAD].record);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + 64);
      __builtin_prefetch(ahead + sizeof(ipdata) - 1);
    }
    const pending_record& p = records[i];
    // With an origin of 32 digits the fixed columns, 14 TABs and the LF take at most 211 bytes, so
    // the 256 cover them; put_spool_line itself checks no bounds.
    size_t room = spool_line_room(*p.record);
    // The flush comes before a line, never within it, so emit gets whole lines. An item wider than
    // the buffer enlarges it, once the old content is no longer needed.
    if (used + room > buffer.size()) {
      if (!emit(buffer.data(), used)) return false;
      used = 0;
      if (room > buffer.size()) buffer.resize(room);
    }
    used = static_cast<size_t>(put_spool_line(buffer.data() + used, p) - buffer.data());
  }
  char end[32] = "end ";
  char* tail = put_number(end + 4, records.size());
  *tail++ = '\n';
  if (used + static_cast<size_t>(tail - end) > buffer.size()) {
    if (!emit(buffer.data(), used)) return false;
    used = 0;
  }
  put(end, static_cast<size_t>(tail - end));
  // The last piece is sent even without records: the text is then the version line and "end 0",
  // which parse_spool accepts.
  return emit(buffer.data(), used);
}

}  // namespace

std::string format_spool(const std::vector<pending_record>& records) {
  std::string out;
  emit_spool(records, [&](const char* text, size_t size) {
    out.append(text, size);
    return true;
  });
  return out;
}

bool write_spool(int fd, const std::vector<pending_record>& records) {
  return emit_spool(records, [&](const char* text, size_t size) { return write_all(fd, std::string_view(text, size)); });
}

bool parse_spool(std::istream& in, std::vector<spooled_record>& out, std::string& error) {
  out.clear();
  std::string line;
  size_t number = 0;
  auto fail = [&](const char* why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  ++number;
  if (!std::getline(in, line) || in.eof()) return fail("no version line");
  uint64_t sum_max = 0;
  if (line == SPOOL_VERSION_LINE)
    sum_max = VERSION_2_MAX;
  else if (line == SPOOL_VERSION_1_LINE)
    sum_max = VERSION_1_MAX;
  else
    return fail("unknown version");
  for (;;) {
    ++number;
    if (!std::getline(in, line)) return fail("no end line");
    // getline leaves eof set when the last line has no LF: cut short.
    if (in.eof()) return fail("line cut short");
    if (line.starts_with("end ")) {
      size_t count = 0;
      // The count catches whole lines lost from the middle: after 3 items, "end 4" fails.
      if (!parse_number<size_t>(std::string_view(line).substr(4), 0, std::numeric_limits<size_t>::max(), count) ||
          count != out.size())
        return fail("end line does not match the records");
      // Even one more byte, such as the start of a second text appended to the first, fails the
      // spool.
      if (in.peek() != std::char_traits<char>::eof()) {
        ++number;
        return fail("text after the end line");
      }
      return true;
    }
    spooled_record item;
    const char* why = nullptr;
    if (!parse_item(line, sum_max, item, why)) return fail(why);
    out.push_back(std::move(item));
  }
}

std::string spool_path(const std::string& dumpname) { return dumpname + ".spool"; }

std::unique_ptr<spool_lock> spool_lock::acquire(const std::string& spool, int wait_ms) {
  std::string name = spool + ".lock";
  // The lock has a file of its own because spool_store renames a new file over the spool: a lock
  // on the spool itself would stay with the replaced file.
  int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    sys_log(LOG_ERR, "cannot open spool lock %s: %m\n", name.c_str());
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !private_file_of_ours(st)) {
    sys_log(LOG_ERR, "spool lock %s is not a private file of ours\n", name.c_str());
    close(fd);
    return nullptr;
  }
  constexpr int step_ms = 20;
  // With wait_ms 50 the lock is tried at 0, 20, 40 and 60 ms of counted waiting; with 0 it is
  // tried once. An interrupted flock is retried like a busy one.
  for (int waited = 0;; waited += step_ms) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<spool_lock>(new spool_lock(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (waited >= wait_ms) {
      errno = EWOULDBLOCK;
      break;
    }
    struct timespec pause {0, step_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
  sys_log(LOG_ERR, "cannot lock spool %s: %m\n", name.c_str());
  close(fd);
  return nullptr;
}

// Closing the descriptor releases the flock, unless a child forked meanwhile still holds a copy.
// The lock file stays on disk for the next acquire.
spool_lock::~spool_lock() { close(fd_); }

bool spool_load(const std::string& spool, std::vector<spooled_record>& out) {
  out.clear();
  // O_NOFOLLOW turns a symbolic link into ELOOP. O_NONBLOCK keeps the open from waiting on a FIFO,
  // which the check after fstat then turns away.
  int fd = open(spool.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (errno == ELOOP) {
      sys_log(LOG_ERR, "spool %s is a symbolic link, not read\n", spool.c_str());
      return true;
    }
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  if (!private_file_of_ours(st)) {
    close(fd);
    sys_log(LOG_ERR, "spool %s is not a private file of ours, not read\n", spool.c_str());
    return true;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
  }
  close(fd);
  std::string error;
  std::istringstream in(text);
  if (parse_spool(in, out, error)) return true;
  out.clear();
  std::string aside = spool + ".bad." + std::to_string(static_cast<long long>(time(nullptr)));
  // Once moved aside, the spool counts as empty and the caller may go on. If the rename fails the
  // result is false, since a later spool_store would replace the damaged file.
  if (rename(spool.c_str(), aside.c_str()) == 0) {
    sync_directory_of(spool);
    sys_log(LOG_ERR, "spool %s is damaged (%s), moved to %s\n", spool.c_str(), error.c_str(), aside.c_str());
    return true;
  }
  int saved = errno;
  sys_log(LOG_ERR, "spool %s is damaged (%s) and cannot be moved aside: %m\n", spool.c_str(), error.c_str());
  errno = saved;
  return false;
}

bool spool_store(const std::string& spool, const std::vector<pending_record>& records) {
  if (records.empty()) {
    if (unlink(spool.c_str()) != 0 && errno != ENOENT) return false;
    sync_directory_of(spool);
    return true;
  }
  std::string tmp = spool + ".tmp";
  // Whatever a killed writer left there is not the spool; the lock is ours.
  unlink(tmp.c_str());
  // O_EXCL after the unlink means the file is newly created and closed to others from the start,
  // so it passes private_file_of_ours at the next load.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The data must be on disk before the rename gives it the spool's name; otherwise a crash could
  // leave that name on incomplete text.
  bool ok = write_spool(fd, records) && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(tmp.c_str(), spool.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    errno = saved;
    return false;
  }
  sync_directory_of(spool);
  return true;
}

std::vector<std::string> spool_side_files(const std::string& spool) {
  size_t slash = spool.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : spool.substr(0, slash);
  std::string prefix = (slash == std::string::npos ? spool : spool.substr(slash + 1)) + ".";
  std::vector<std::pair<struct timespec, std::string>> found;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    // The prefix ends in a dot, so the spool itself does not match. What follows must be an
    // origin, which passes over the lock, the temporary file and spools moved aside.
    if (!name.starts_with(prefix) || !valid_origin(name.substr(prefix.size()))) continue;
    std::string path = (slash == std::string::npos ? std::string() : dir + "/") + std::string(name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    found.emplace_back(st.st_mtim, path);
  }
  closedir(d);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    // Nanoseconds settle files of the same second and the path settles equal times, so the order
    // does not depend on readdir.
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string spool_side_path(const std::string& spool, const std::string& origin) { return spool + "." + origin; }

void spool_merge(std::vector<spooled_record>& into, std::vector<spooled_record>&& more) {
  std::set<std::pair<std::string, uint64_t>> held;
  for (const spooled_record& r : into) held.emplace(r.origin, r.seq);
  // emplace tells in one step whether the name is new, so a record repeated within more is also
  // taken once. With a/1 held, a/1 and a/2 add only a/2.
  for (spooled_record& r : more)
    if (held.emplace(r.origin, r.seq).second) into.push_back(std::move(r));
}
