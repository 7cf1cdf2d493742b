/*
 * Sends HTTP requests through libcurl as one blocking transfer per call, run on the caller's
 * thread. send checks the URL, leases a Slot (an easy handle with its own multi handle) from a
 * small idle pool, and builds a Transfer that holds everything libcurl points into. It then sets
 * the options, limits, method, body and headers, and drives the multi handle until the transfer
 * ends, in a poll that a cancel subscription can wake. Callbacks store exceptions in the Transfer,
 * since nothing may pass through libcurl; send rethrows them, maps libcurl codes to
 * InvalidRequestError, TransportError or CancelledError, and returns the Response. The handles of
 * one client share cookies, DNS and TLS sessions through one Share guarded by a mutex per data
 * kind.
 */
#include "net/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>

#include "core/Environment.h"
#include "core/InputLimits.h"
#include "core/codec/SpacedJson.h"
#include "net/ConnectTo.h"

namespace tvx::net {

namespace {

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

void initialiseCurl() {
  // A function-local static, so curl_global_init runs once per process even when called from
  // several threads; a failed code is kept, so every later call throws again with the same text.
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw std::runtime_error(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
}

// ASCII-only case folding; the four-iterator std::equal is false when the lengths differ, so
// "Content-Type" matches "content-type" but not "Content-Types".
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool hasField(const Fields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return equalsIgnoreCase(field.first, name); });
}

// application/x-www-form-urlencoded, as browsers encode forms.
void appendFormEncoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Byte by byte: letters, digits and * - . _ pass through, a space becomes '+', and everything
  // else becomes %XX in upper-case hex, so "a b&c" becomes "a+b%26c" and a multi-byte UTF-8
  // character becomes several escapes.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

// Pairs keep their input order and duplicates are kept; no fields give "", and {{"q","a
// b"},{"n","1"}} gives "q=a+b&n=1".
std::string formEncoded(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    appendFormEncoded(out, name);
    out += '=';
    appendFormEncoded(out, value);
  }
  return out;
}

std::string withQuery(const std::string& url, const Fields& query) {
  if (query.empty()) return url;
  const auto fragment = url.find('#');
  std::string base = url.substr(0, fragment);
  base += base.find('?') == std::string::npos ? '?' : '&';
  base += formEncoded(query);
  if (fragment != std::string::npos) base += url.substr(fragment);
  return base;
}

// For messages: the query may carry tokens, and error texts travel to the error reports.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string describe(const std::string& method, const std::string& url) { return method + " " + withoutQuery(url); }

// The status code of a status line ("HTTP/1.1 404 Not Found"); 0 when there is none.
long statusOf(std::string_view line) {
  // Reads the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404, "HTTP/2
  // 200" gives 200, and a non-digit there gives 0.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (const char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// libcurl would take "upload" for a host name and guess http: a URL here must name its scheme.
void checkUrl(const std::string& url) {
  // The scheme is the text before the first "://" and must be non-empty and made only of letters,
  // digits, '+', '-' and '.', so "upload" and "://host" are both refused; the message leaves out
  // the query.
  const auto end = url.find("://");
  const auto scheme = std::string_view(url).substr(0, end);
  const auto schemeChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  if (end == std::string::npos || scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), schemeChar))
    throw InvalidRequestError("Not an absolute URL: " + withoutQuery(url));
}

// A CR, LF or NUL would end the header line early and start another, and a colon or space would
// move where the name ends; the message names the header but never shows its value.
void checkHeader(const std::string& name, const std::string& value) {
  const auto bad = [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (name.empty() || name.find(':') != std::string::npos || name.find(' ') != std::string::npos ||
      std::any_of(name.begin(), name.end(), bad) || std::any_of(value.begin(), value.end(), bad))
    throw InvalidRequestError("Invalid HTTP header: " + name);
}

// Failures of the request as written, found before any connection; everything else libcurl
// reports is the transfer's.
bool isInvalidRequest(CURLcode code) {
  // send turns these codes into InvalidRequestError; every other failure code becomes a
  // TransportError.
  return code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT || code == CURLE_NOT_BUILT_IN ||
         code == CURLE_BAD_FUNCTION_ARGUMENT;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl_slist_append returns null and leaves the old list untouched and still owned
// here. On success the head may be the same pointer, so it is released before reset to keep reset
// from freeing it.
void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(grown);
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// ---------------------------------------------------------------------------
// Body sources read by libcurl as the request goes out
// ---------------------------------------------------------------------------

// Callbacks run inside libcurl's C code: nothing may be thrown through it, so a failure is kept
// here and rethrown once the transfer is over.
class Source {
 public:
  // Keeps a reference to the Transfer's failure slot, so a Source must not outlive the Transfer
  // that owns it.
  explicit Source(std::exception_ptr& failure) : failure_(failure) {}
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;

  static std::size_t readCallback(char* buffer, std::size_t size, std::size_t count, void* self) {
    return static_cast<Source*>(self)->readSome(buffer, size * count);
  }
  // Only absolute seeks inside [0, size] are accepted; libcurl asks for one when it must send the
  // body again, and anything else tells it the body cannot be rewound.
  static int seekCallback(void* self, curl_off_t offset, int origin) {
    auto* source = static_cast<Source*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > source->size())
      return CURL_SEEKFUNC_CANTSEEK;
    source->position_ = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

 protected:
  virtual std::size_t readAt(char* buffer, std::size_t wanted, std::uint64_t position) = 0;
  std::uint64_t position_ = 0;

 private:
  // Never reads past the end: with size 10, position 8 and room 16384, wanted is 2, and at
  // position 10 it returns 0, which libcurl takes as the body's end. A thrown error is stored and
  // returned as an abort, which send rethrows before looking at libcurl's code.
  std::size_t readSome(char* buffer, std::size_t room) {
    try {
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(room, size() - position_));
      if (wanted == 0) return 0;
      const std::size_t got = readAt(buffer, wanted, position_);
      position_ += got;
      return got;
    } catch (...) {
      failure_ = std::current_exception();
      return CURL_READFUNC_ABORT;
    }
  }
  std::exception_ptr& failure_;
};

class StringSource : public Source {
 public:
  // Keeps a reference, not a copy, so the string (in the Request's body) must stay alive until the
  // transfer ends.
  StringSource(const std::string& data, std::exception_ptr& failure) : Source(failure), data_(data) {}
  std::uint64_t size() const override { return data_.size(); }

 protected:
  // readSome has already cut wanted to size() - position, so the copy stays within data_.
  std::size_t readAt(char* buffer, std::size_t wanted, std::uint64_t position) override {
    std::memcpy(buffer, data_.data() + position, wanted);
    return wanted;
  }

 private:
  const std::string& data_;
};

class FileSource : public Source {
 public:
  // The file is opened while options are set, before any connection, so a missing file throws
  // here; O_CLOEXEC keeps child processes from inheriting the descriptor, and copying is deleted
  // so it is closed once.
  FileSource(const FileRange& range, std::exception_ptr& failure) : Source(failure), range_(range) {
    fd_ = ::open(range.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + range.path.string());
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::uint64_t size() const override { return range_.length; }

 protected:
  std::size_t readAt(char* buffer, std::size_t wanted, std::uint64_t position) override {
    for (;;) {
      // pread reads at range_.offset + position without moving a shared file offset, so a rewind
      // only changes position_. A short read is returned as is, and libcurl asks again for the
      // rest.
      const ssize_t got = ::pread(fd_, buffer, wanted, static_cast<off_t>(range_.offset + position));
      if (got > 0) return static_cast<std::size_t>(got);
      // Zero bytes before the range's end means the file is shorter than offset + length.
      if (got == 0)
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                range_.path.string() + " ended before the bytes to send");
      // An interrupted read is retried; every other error is thrown.
      if (errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "Cannot read " + range_.path.string());
    }
  }

 private:
  FileRange range_;
  int fd_ = -1;
};

// ---------------------------------------------------------------------------
// One request in flight: everything libcurl points into until the transfer ends
// ---------------------------------------------------------------------------

struct Transfer {
  // A reference: the Transfer lives inside send while the caller's Request is alive, and libcurl
  // reads the body strings in place.
  const Request& request;
  Limits limits;
  std::string url;
  Slist headers;
  Slist connectTo;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  std::vector<std::unique_ptr<Source>> sources;
  std::exception_ptr failure;
  // Zeroed so that an empty first character means libcurl wrote no text, in which case send falls
  // back to curl_easy_strerror.
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Response response;
  long status = 0;              // of the answer whose headers came last
  std::size_t headerBytes = 0;  // of every answer so far, interim ones included
  bool cut = false;             // an error answer's body was cut at its limit

  // The full URL with the query is built once; CURLOPT_URL points into it and the Response reports
  // it.
  Transfer(const Request& r, Limits l) : request(r), limits(std::move(l)), url(withQuery(r.url, r.options.query)) {}

  // Each Source sits on the heap behind a unique_ptr, so the address handed to libcurl stays valid
  // while the vector grows.
  Source& source(const std::variant<std::string, FileRange>& content) {
    if (const auto* bytes = std::get_if<std::string>(&content))
      sources.push_back(std::make_unique<StringSource>(*bytes, failure));
    else
      sources.push_back(std::make_unique<FileSource>(std::get<FileRange>(content), failure));
    return *sources.back();
  }

  // Ends the transfer with `message` as its error; libcurl is told to stop by the return value.
  void failWith(const std::string& message) {
    // The code is CURLE_WRITE_ERROR and not a time-out; send rethrows this before looking at
    // libcurl's own code.
    failure = std::make_exception_ptr(
        TransportError(CURLE_WRITE_ERROR, false, describe(request.method, request.url) + ": " + message));
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    try {
      std::string& body = transfer->response.body;
      const std::size_t length = size * count;
      const bool error = transfer->status >= 400;
      // The status chooses the limit: 400 and above uses errorAnswerBytes, anything else
      // answerBytes, and an unset limit lets the body grow freely.
      const auto& limit = error ? transfer->limits.errorAnswerBytes : transfer->limits.answerBytes;
      // The room left is limit - min(limit, size), which never underflows: with a limit of 1000,
      // 900 bytes held and a 300-byte chunk, the room is 100.
      if (limit && length > *limit - std::min(*limit, body.size())) {
        if (error) {
          // An error answer keeps those 100 bytes and is marked cut; send then treats the
          // resulting CURLE_WRITE_ERROR as success and returns the 1000-byte body.
          body.append(data, *limit - std::min(*limit, body.size()));
          transfer->cut = true;
        } else {
          transfer->failWith("the answer is longer than " + std::to_string(*limit) + " bytes");
        }
        // Any value other than the chunk's length makes libcurl stop with CURLE_WRITE_ERROR.
        return CURL_WRITEFUNC_ERROR;
      }
      body.append(data, length);
      return length;
    } catch (...) {
      transfer->failure = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    try {
      transfer->headerBytes += size * count;
      // The count covers interim answers too; returning 0 instead of the line's length stops the
      // transfer.
      if (transfer->headerBytes > MAX_ANSWER_HEADER_BYTES) {
        transfer->failWith("the answer's headers are longer than " + std::to_string(MAX_ANSWER_HEADER_BYTES) +
                           " bytes");
        return 0;
      }
      std::string_view line(data, size * count);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      if (line.starts_with("HTTP/")) {
        // A status line starts a new header block, so only the final answer's headers and status
        // remain.
        transfer->response.headers.clear();  // an interim answer (100 Continue) came before
        transfer->status = statusOf(line);
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        transfer->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
      return size * count;
    } catch (...) {
      transfer->failure = std::current_exception();
      return 0;
    }
  }

  // Stops libcurl in the middle of its own loops; the wake-up of the poll covers the waits.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which send turns into
    // CancelledError.
    return static_cast<Transfer*>(self)->request.options.cancel.cancelled() ? 1 : 0;
  }
};

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// One easy handle with a multi handle of its own: the multi keeps the handle's connections alive
// between requests and gives a poll that another thread can wake.
struct Slot {
  // Both handles are made before the constructor body; if either is null, release frees the other
  // explicitly, since the destructor does not run once the constructor throws.
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  Slot() {
    if (easy == nullptr || multi == nullptr) {
      release();
      throw std::bad_alloc();
    }
  }
  ~Slot() { release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  void release() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

// Cookies, names looked up and TLS sessions, shared by every handle of one client.
class Share {
 public:
  // libcurl calls lock and unlock with this as user data, so a Share cannot be copied or moved;
  // cookies are shared only when the client keeps them.
  explicit Share(bool cookies) : share_(curl_share_init()) {
    if (share_ == nullptr) throw std::bad_alloc();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~Share() { curl_share_cleanup(share_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return share_; }

 private:
  // The access kind is ignored: shared and exclusive requests both take the one mutex for that
  // kind of data.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mutexes_[static_cast<std::size_t>(data)].unlock();
  }
  CURLSH* share_;
  // Indexed by curl_lock_data, with CURL_LOCK_DATA_LAST entries so that every data kind has a
  // slot.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Slots handed back beyond this many are destroyed, closing their connections.
constexpr std::size_t MAX_IDLE_SLOTS = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Body, Part, Response
// ---------------------------------------------------------------------------

Part Part::field(std::string name, std::string value) { return {std::move(name), std::move(value), std::nullopt, {}}; }

// A present filename makes this a file part; field leaves it unset.
Part Part::file(std::string name, std::string filename, std::string bytes, std::string contentType) {
  return {std::move(name), std::move(bytes), std::move(filename), std::move(contentType)};
}

Part Part::file(std::string name, std::string filename, FileRange range, std::string contentType) {
  return {std::move(name), std::move(range), std::move(filename), std::move(contentType)};
}

Body Body::json(const nlohmann::json& value) { return {spacedJson(value), "application/json"}; }
Body Body::json(const nlohmann::ordered_json& value) { return {spacedJson(value), "application/json"}; }
Body Body::form(const Fields& fields) { return {formEncoded(fields), "application/x-www-form-urlencoded"}; }
// No type is set here: libcurl writes multipart/form-data with its boundary, and setHeaders adds
// no blank Content-Type for it.
Body Body::multipart(std::vector<Part> parts) { return {std::move(parts), {}}; }
Body Body::bytes(std::string data, std::string contentType) { return {std::move(data), std::move(contentType)}; }
Body Body::file(FileRange range, std::string contentType) { return {std::move(range), std::move(contentType)}; }

// Case-insensitive, and the first match wins when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equalsIgnoreCase(key, name)) return value;
  return std::nullopt;
}

// Returns itself so a call can be chained, as in client.get(url).raiseForStatus().json().
const Response& Response::raiseForStatus() const {
  if (!ok()) throw HttpStatusError(*this);
  return *this;
}

namespace {
template <class Json>
Json parseBody(const Response& response) {
  try {
    return parseJsonNoDeeperThan<Json>(response.body, MAX_EXTERNAL_JSON_DEPTH);
  } catch (const JsonTooDeep& e) {
    throw nlohmann::json::parse_error::create(101, 0,
                                              "the answer to " + describe(response.method, response.url) + " (HTTP " +
                                                  std::to_string(response.status) +
                                                  ") is not JSON we read: " + e.what(),
                                              nullptr);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's text says where parsing failed but not what was parsed.
    std::string detail = e.what();
    // Keeps only the text after the first ": ", dropping the part before it.
    if (const auto colon = detail.find(": "); colon != std::string::npos) detail.erase(0, colon + 2);
    throw nlohmann::json::parse_error::create(e.id, e.byte,
                                              "the answer to " + describe(response.method, response.url) + " (HTTP " +
                                                  std::to_string(response.status) + ") is not JSON: " + detail,
                                              nullptr);
  }
}
}  // namespace

nlohmann::json Response::json() const { return parseBody<nlohmann::json>(*this); }
nlohmann::ordered_json Response::orderedJson() const { return parseBody<nlohmann::ordered_json>(*this); }

HttpStatusError::HttpStatusError(Response response)
    : std::runtime_error("HTTP " + std::to_string(response.status) + " for " + describe(response.method, response.url)),
      response_(std::move(response)) {}

// ---------------------------------------------------------------------------
// HttpClient
// ---------------------------------------------------------------------------

struct HttpClient::Impl {
  ClientOptions options;
  Share share;
  std::mutex idleMutex;
  std::vector<std::unique_ptr<Slot>> idle;  // last in, first out: a lone caller keeps one connection

  // share is declared after options, so options is already moved in when keepCookies is read.
  explicit Impl(ClientOptions o) : options(std::move(o)), share(options.keepCookies) {}

  // A slot for one request, handed back afterwards.
  class Lease {
   public:
    // Takes the most recently returned slot under the lock; making a new Slot happens outside it,
    // so a slow handle set-up does not block other callers.
    explicit Lease(Impl& impl) : impl_(impl) {
      {
        std::lock_guard lock(impl_.idleMutex);
        if (!impl_.idle.empty()) {
          slot_ = std::move(impl_.idle.back());
          impl_.idle.pop_back();
        }
      }
      if (!slot_) slot_ = std::make_unique<Slot>();
    }
    // Also runs when the request threw; by then Attachment and ResetAfter have already detached
    // and reset the handle.
    ~Lease() {
      std::lock_guard lock(impl_.idleMutex);
      if (impl_.idle.size() < MAX_IDLE_SLOTS) impl_.idle.push_back(std::move(slot_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Slot& operator*() const { return *slot_; }

   private:
    Impl& impl_;
    std::unique_ptr<Slot> slot_;
  };

  struct ResetAfter {
    CURL* easy;
    ~ResetAfter() {
      // libcurl 7.88 loses the cookie-file list on a reset; clearing it first frees it. The
      // cookies themselves stay in the share.
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
      curl_easy_reset(easy);
    }
  };

  // Added to the slot's multi handle for the length of one transfer.
  class Attachment {
   public:
    // The easy handle joins the slot's multi handle for one transfer and leaves it in the
    // destructor, even when run throws, so the handle can be reset and leased again.
    explicit Attachment(Slot& slot) : slot_(slot) {
      if (const CURLMcode code = curl_multi_add_handle(slot_.multi, slot_.easy); code != CURLM_OK)
        throw std::runtime_error(std::string("libcurl refused the request: ") + curl_multi_strerror(code));
    }
    ~Attachment() { curl_multi_remove_handle(slot_.multi, slot_.easy); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    Slot& slot_;
  };

  // Field by field, a request's own limit replaces the client's: a client total of 30 s with a
  // request total of 5 s gives 5 s, and every other limit stays the client's.
  Limits limitsFor(const Request& request) const {
    Limits limits = options.limits;
    const Limits& own = request.options.limits;
    if (own.connect) limits.connect = own.connect;
    if (own.total) limits.total = own.total;
    if (own.lowSpeed) limits.lowSpeed = own.lowSpeed;
    if (own.answerBytes) limits.answerBytes = own.answerBytes;
    if (own.errorAnswerBytes) limits.errorAnswerBytes = own.errorAnswerBytes;
    return limits;
  }

  void setCommonOptions(CURL* easy, Transfer& transfer) {
    // Pooled handles may carry earlier settings, so each request starts from libcurl's defaults.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    // Keeps libcurl from using signals, which a program with several threads cannot allow.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A scheme outside the client's list fails with CURLE_UNSUPPORTED_PROTOCOL, which send reports
    // as InvalidRequestError.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
    // An empty file name turns the cookie engine on without reading any file.
    if (options.keepCookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    if (!options.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, options.userAgent.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Transfer::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    // The transfer-info callback is only called when progress is turned on.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // Read per request, as the program sets SSL_CERT_FILE itself at start-up.
    if (const auto caFile = envValue("SSL_CERT_FILE")) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
    // Rebuilt from the environment for each request; the list lives in the Transfer because
    // libcurl reads it until the transfer ends.
    for (const auto& entry : curlConnectToList()) append(transfer.connectTo, entry);
    if (transfer.connectTo) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.connectTo.get());
  }

  static void setLimits(CURL* easy, const Limits& limits) {
    // A limit of at least 1 keeps a zero from turning the limit off, since libcurl reads 0 as no
    // limit.
    if (limits.connect) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::max<long>(1, limits.connect->count()));
    if (limits.total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, limits.total->count()));
    if (limits.lowSpeed) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.lowSpeed->bytesPerSecond));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, limits.lowSpeed->duration.count()));
    }
  }

  // The method line and the body. Returns whether libcurl would add a form Content-Type of its
  // own, which a body without a type must suppress.
  static bool setMethodAndBody(CURL* easy, Transfer& transfer) {
    const Request& request = transfer.request;
    const std::string& method = request.method;
    const Body& body = request.body;
    // A space, CR or LF would split or change the request line.
    if (method.empty() || method.find_first_of(" \r\n") != std::string::npos)
      throw InvalidRequestError("Invalid HTTP method: " + method);
    if (method == "HEAD") {
      if (!body.empty()) throw InvalidRequestError("A HEAD request cannot carry a body");
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      return false;
    }
    // A GET with a body falls through and is sent with that body, its method word set below.
    if (method == "GET" && body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      return false;
    }
    // Every POSTFIELDS or read-callback body makes libcurl add a form Content-Type of its own; a
    // multipart body brings its own type.
    bool formTypeAdded = true;
    if (std::holds_alternative<std::monostate>(body.content())) {
      // An empty body still goes out as a POST with a length of 0.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    } else if (const auto* text = std::get_if<std::string>(&body.content())) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
      // libcurl reads the request's string in place without copying it, so the string must outlive
      // the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text->data());
    } else if (const auto* range = std::get_if<FileRange>(&body.content())) {
      Source& source = transfer.source(*range);
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // The size is known beforehand, so the body goes out with a Content-Length rather than in
      // chunks.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, Source::readCallback);
      curl_easy_setopt(easy, CURLOPT_READDATA, &source);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, Source::seekCallback);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &source);
    } else {
      setMultipart(easy, transfer, std::get<std::vector<Part>>(body.content()));
      formTypeAdded = false;
    }
    // Only the method word changes; a PUT with a string body keeps the POSTFIELDS set above.
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return formTypeAdded;
  }

  static void setMultipart(CURL* easy, Transfer& transfer, const std::vector<Part>& parts) {
    // The mime tree is owned by the Transfer, since libcurl reads it until the transfer ends.
    transfer.mime.reset(curl_mime_init(easy));
    if (!transfer.mime) throw std::bad_alloc();
    for (const Part& part : parts) {
      curl_mimepart* field = curl_mime_addpart(transfer.mime.get());
      if (field == nullptr) throw std::bad_alloc();
      curl_mime_name(field, part.name.c_str());
      // Read in place: a chunk of a large upload is not copied into libcurl.
      Source& source = transfer.source(part.content);
      curl_mime_data_cb(field, static_cast<curl_off_t>(source.size()), Source::readCallback, Source::seekCallback,
                        nullptr, &source);
      if (part.filename) curl_mime_filename(field, part.filename->c_str());
      if (!part.contentType.empty()) curl_mime_type(field, part.contentType.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, transfer.mime.get());
  }

  // A user Content-Type wins. Otherwise the body's type is sent, and a body without a type on a
  // POST-style request gets "Content-Type:", which removes libcurl's form type. Any user Expect
  // header is dropped, because one empty Expect is always added last.
  static void setHeaders(CURL* easy, Transfer& transfer, bool formTypeAdded) {
    const Request& request = transfer.request;
    for (const auto& [name, value] : request.options.headers) {
      checkHeader(name, value);
      if (equalsIgnoreCase(name, "Expect")) continue;
      // "Name;" is libcurl's way to send a header with no value ("Name:" would remove it).
      append(transfer.headers, value.empty() ? name + ";" : name + ": " + value);
    }
    if (!hasField(request.options.headers, "Content-Type")) {
      if (!request.body.contentType().empty())
        append(transfer.headers, "Content-Type: " + request.body.contentType());
      else if (formTypeAdded)
        append(transfer.headers, "Content-Type:");
    }
    // libcurl would announce larger bodies with "Expect: 100-continue" and wait up to a second for
    // a go-ahead that many servers never send.
    append(transfer.headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
  }

  [[noreturn]] static void throwCancelled(const Request& request) {
    throw CancelledError("Request cancelled: " + describe(request.method, request.url));
  }

  // Drives the transfer to its end on this thread; another thread's cancel() wakes the poll.
  static CURLcode run(Slot& slot, const Request& request) {
    // Declared before wake, so the subscription ends first and the handle leaves the multi handle
    // last.
    Attachment attachment(slot);
    const CancelToken& cancel = request.options.cancel;
    // A cancel from another thread breaks the poll below at once instead of waiting out its
    // second.
    auto wake = cancel.subscribe([multi = slot.multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (cancel.cancelled()) throwCancelled(request);
      int running = 0;
      if (const CURLMcode code = curl_multi_perform(slot.multi, &running); code != CURLM_OK)
        throw std::runtime_error(std::string("libcurl failed: ") + curl_multi_strerror(code));
      // Nothing left running means the transfer has ended, in success or failure.
      if (running == 0) break;
      // libcurl shortens the wait to its own next deadline (time-outs, retries).
      if (const CURLMcode code = curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr); code != CURLM_OK)
        throw std::runtime_error(std::string("libcurl failed: ") + curl_multi_strerror(code));
    }
    int left = 0;
    // The result comes from the DONE message for this handle; without one, CURLE_OK is returned.
    while (CURLMsg* message = curl_multi_info_read(slot.multi, &left))
      if (message->msg == CURLMSG_DONE && message->easy_handle == slot.easy) return message->data.result;
    return CURLE_OK;
  }

  Response send(const Request& request) {
    // Runs the one-time set-up again so that send also works when a client was made while set-up
    // failed.
    initialiseCurl();
    checkUrl(request.url);
    if (request.options.cancel.cancelled()) throwCancelled(request);
    // The lease is declared first, so it hands the slot back after reset and the transfer are
    // gone.
    Lease lease(*this);
    Slot& slot = *lease;
    Transfer transfer(request, limitsFor(request));
    // The handle points into `transfer` (buffers, callbacks' data): cleared before that goes.
    const ResetAfter reset{slot.easy};
    setCommonOptions(slot.easy, transfer);
    setLimits(slot.easy, transfer.limits);
    const bool formTypeAdded = setMethodAndBody(slot.easy, transfer);
    setHeaders(slot.easy, transfer, formTypeAdded);

    const CURLcode code = run(slot, request);
    // A callback's own exception is the cause of libcurl's abort code, so it is thrown first.
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    // The progress callback aborts only on cancel; checking the token again keeps other aborts as
    // transfer errors.
    if (code == CURLE_ABORTED_BY_CALLBACK && request.options.cancel.cancelled()) throwCancelled(request);
    // A cut error answer stopped with CURLE_WRITE_ERROR on purpose, so it is returned as a normal
    // response.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.cut)) {
      const std::string detail = transfer.errorText[0] != '\0' ? transfer.errorText.data() : curl_easy_strerror(code);
      const std::string message = describe(request.method, request.url) + ": " + detail;
      if (isInvalidRequest(code)) throw InvalidRequestError(message, static_cast<int>(code));
      throw TransportError(static_cast<int>(code), code == CURLE_OPERATION_TIMEDOUT, message);
    }
    Response response = std::move(transfer.response);
    // The status comes from libcurl, not from the parsed status line.
    curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.method = request.method;
    response.url = transfer.url;
    return response;
  }
};

// libcurl (and with it OpenSSL) is set up when the first client is made, on the thread that makes
// it, rather than at the first request, which may run on a worker. OpenSSL registers its exit
// clean-up at that point; made after a long-lived worker's owner (the error reporter's sender), that
// clean-up would run before the worker is joined, and the worker's per-thread OpenSSL state would be
// lost instead of freed.
void initialiseNetworkLibrary() { initialiseCurl(); }

// The comma runs initialiseCurl before Impl exists, so curl_share_init comes after the global
// set-up.
HttpClient::HttpClient(ClientOptions options) : impl_((initialiseCurl(), std::make_unique<Impl>(std::move(options)))) {}

HttpClient::~HttpClient() = default;

Response HttpClient::send(const Request& request) { return impl_->send(request); }

// get and head send no body; post and put send the given body, with the method word chosen in
// setMethodAndBody.
Response HttpClient::get(const std::string& url, RequestOptions options) {
  return send(Request{"GET", url, {}, std::move(options)});
}

Response HttpClient::head(const std::string& url, RequestOptions options) {
  return send(Request{"HEAD", url, {}, std::move(options)});
}

Response HttpClient::post(const std::string& url, Body body, RequestOptions options) {
  return send(Request{"POST", url, std::move(body), std::move(options)});
}

Response HttpClient::put(const std::string& url, Body body, RequestOptions options) {
  return send(Request{"PUT", url, std::move(body), std::move(options)});
}

}  // namespace tvx::net
