// The responses of a connection: status line, headers, the standard error page and the date forms.
#include <cstdio>
#include <ctime>

#include "server/Connection.h"
#include "server/DownloadHandler.h"

namespace tvx {

namespace {

// The reason phrase for one status code, and the longer explanation shown on the error page.
struct StatusText {
  const char* phrase;
  const char* explain;
};

// Unlisted codes give empty texts. The status line then ends in a space, and the error page shows
// an empty message and explanation.
StatusText statusText(int code) {
  switch (code) {
    case 200:
      return {"OK", "Request fulfilled, document follows"};
    case 204:
      return {"No Content", "Request fulfilled, nothing follows"};
    case 206:
      return {"Partial Content", "Partial content follows"};
    case 304:
      return {"Not Modified", "Document has not changed since given time"};
    case 400:
      return {"Bad Request", "Bad request syntax or unsupported method"};
    case 401:
      return {"Unauthorized", "No permission -- see authorization schemes"};
    case 403:
      return {"Forbidden", "Request forbidden -- authorization will not help"};
    case 404:
      return {"Not Found", "Nothing matches the given URI"};
    case 405:
      return {"Method Not Allowed", "The method is not allowed for this resource"};
    case 413:
      return {"Request Entity Too Large", "Entity is too large"};
    case 414:
      return {"Request-URI Too Long", "URI is too long"};
    case 410:
      return {"Gone", "URI no longer exists and has been permanently removed"};
    case 416:
      return {"Requested Range Not Satisfiable", "Cannot satisfy request range"};
    case 431:
      return {"Request Header Fields Too Large",
              "The server refused this request because the request header fields are too large"};
    case 500:
      return {"Internal Server Error", "Server got itself in trouble"};
    case 503:
      return {"Service Unavailable", "The server cannot process the request due to a high load"};
    case 501:
      return {"Not Implemented", "Server does not support this operation"};
    case 505:
      return {"HTTP Version Not Supported", "Cannot fulfill request"};
    default:
      return {"", ""};
  }
}

// A reason phrase may carry an error's text; line breaks in it would end the status line early.
std::string reasonPhrase(std::string_view text) {
  // Every control byte and DEL becomes a space, so "bad\r\nX: y" becomes "bad  X: y"; all other
  // bytes, UTF-8 included, are kept.
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

// Escapes the five HTML-special characters, so an error message shows as text on the error page.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Starts a fresh header block; the assignment drops any headers left over from a response that
// never reached end_headers. responseStarted_ tells the download path whether a refusal can still
// be sent.
void DownloadHandler::send_response(int code, const std::optional<std::string>& message) {
  responseStarted_ = true;
  // A given message wins over the table's phrase once its control characters are turned into
  // spaces.
  const std::string phrase = message ? reasonPhrase(*message) : std::string(statusText(code).phrase);
  headersBuffer_ = "HTTP/1.1 " + std::to_string(code) + " " + phrase + "\r\n";
  // This form of date_time_string gives local time as "YYYY-MM-DD HH:MM:SS", not the HTTP date
  // format.
  send_header("Date", date_time_string());
}

// Headers only collect in memory; nothing reaches the socket until end_headers.
void DownloadHandler::send_header(std::string_view keyword, std::string_view value) {
  headersBuffer_.append(keyword).append(": ").append(value).append("\r\n");
}

// Every response ends its headers with Last-Modified, Accept-Ranges and the share's ETag, then the
// blank line. The buffer is swapped out before writing, so it is empty for the next response even
// if writeAll throws.
void DownloadHandler::end_headers() {
  send_header("Last-Modified", date_time_string());
  send_header("Accept-Ranges", "bytes");
  send_header("ETag", etag());
  headersBuffer_ += "\r\n";
  std::string block;
  block.swap(headersBuffer_);
  connection_.writeAll(block);
}

// Body bytes go straight to the connection; callers write them only after end_headers.
void DownloadHandler::write(std::string_view bytes) { connection_.writeAll(bytes); }

// Logs the code, then sends a status line with Connection: close. Codes that may carry a body also
// get a small HTML page explaining the error.
void DownloadHandler::send_error(int code, const std::optional<std::string>& message,
                                 const std::optional<std::string>& explain) {
  const StatusText text = statusText(code);
  // A missing message or explanation comes from the table: send_error(404) shows "Not Found" and
  // "Nothing matches the given URI".
  const std::string shortMessage = message.value_or(text.phrase);
  const std::string longMessage = explain.value_or(text.explain);
  logger_->info("code " + std::to_string(code) + ", message " + shortMessage);
  send_response(code, shortMessage);
  send_header("Connection", "close");
  std::string body;
  // Codes below 200, 204, 205 and 304 carry no body, so they get no page, Content-Type or
  // Content-Length.
  if (code >= 200 && code != 204 && code != 205 && code != 304) {
    body =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
        "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
        std::to_string(code) + "</p>\n<p>Message: " + htmlEscape(shortMessage) +
        ".</p>\n<p>Error code explanation: " + std::to_string(code) + " - " + htmlEscape(longMessage) +
        ".</p>\n</body>\n</html>\n";
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(body.size()));
  }
  end_headers();
  // A HEAD request still receives the Content-Length of the page it would have had, but no body.
  if (command != "HEAD" && !body.empty()) write(body);
}

// Always status 200 with an exact Content-Length, written in a single header block followed by the
// payload.
void DownloadHandler::_sendBytes(std::string_view payload, std::string_view contentType) {
  send_response(200);
  send_header("Content-Type", contentType);
  send_header("Content-Length", std::to_string(payload.size()));
  end_headers();
  write(payload);
}

// With a timestamp, returns the HTTP date in GMT built from the fixed day and month names. Without
// one, returns the current local time in strftime's numeric form.
std::string DownloadHandler::date_time_string(std::optional<std::time_t> timestamp) {
  std::tm parts{};
  char buffer[64];
  if (timestamp) {
    // The HTTP date, spelled out here so that the locale cannot change it.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    gmtime_r(&*timestamp, &parts);
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[parts.tm_wday], parts.tm_mday,
                  MONTHS[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
  }
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &parts);
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// Every response carries the ETag the server took from the shared file when it was constructed.
const std::string& DownloadHandler::etag() const { return server_.etag(); }

}  // namespace tvx
