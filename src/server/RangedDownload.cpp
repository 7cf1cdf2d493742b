// The shared file over plain HTTP: HEAD, ranged GET and the hooks around a download.
#include <filesystem>
#include <system_error>

#include "core/Errors.h"
#include "core/Progress.h"
#include "core/Settings.h"
#include "core/UserAgent.h"
#include "core/Utils.h"
#include "server/Connection.h"
#include "server/DownloadHandler.h"

namespace tvx {

namespace {

bool useProgressBar() {
  try {
    return SettingsGetter::hasInstance() && SettingsGetter::getInstance().isCLIMode();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<ByteRange> DownloadHandler::_parseByteRange(std::string_view byteRange) {
  const auto [kind, range] = parseByteRangeText(byteRange);
  if (kind == RangeParse::INVALID) {
    getLogger("tvx.server")->error("Invalid byte range " + std::string(byteRange));
  }
  if (kind != RangeParse::VALID) return std::nullopt;
  return range;
}

void DownloadHandler::_parseRange() {
  if (const auto header = request_.header("Range")) range = _parseByteRange(*header);
}

DownloadHandler::FileInfo DownloadHandler::_getFileInfo(bool encode) const {
  FileInfo info;
  info.path = server_.filePath().string();
  info.name = encode ? percentEncodePath(server_.file()) : server_.file();
  // The size announced when the share began: a file that grew since is not sent beyond it.
  info.size = server_.sharedFile()->size();
  info.contentType = guessContentType(server_.file());
  return info;
}

void DownloadHandler::_refuseChangedFile() { send_error(410, "The shared file has changed"); }

void DownloadHandler::_refuseUnavailableFile(const SharedFileUnavailable& error) {
  send_error(error.status(), error.recipientMessage());
}

bool DownloadHandler::_ifRangeMatches() const {
  const auto validator = request_.header("If-Range");
  if (!validator) return true;
  // Strong comparison with the ETag, quoted or as sent; a date or a weak tag never matches.
  return *validator == etag() || *validator == "\"" + etag() + "\"";
}

std::optional<DownloadHandler::FileInfo> DownloadHandler::_sharedFileOrRefusal() {
  try {
    FileInfo info = _getFileInfo();
    if (server_.sharedFile()->unchanged()) return info;
    _refuseChangedFile();
  } catch (const SharedFileUnavailable& e) {
    _refuseUnavailableFile(e);
  }
  return std::nullopt;
}

void DownloadHandler::_handleDownloadHead() {
  const std::optional<FileInfo> found = _sharedFileOrRefusal();
  if (!found) return;
  const FileInfo& info = *found;
  send_response(200);
  send_header("Content-Length", std::to_string(info.size));
  send_header("Content-type", info.contentType);
  send_header("Content-Disposition", "attachment; filename=" + info.name);
  end_headers();
}

void DownloadHandler::_handleDownload(const QueryMap& /*query*/) {
  bytesServed_ = 0;
  reachedFileEnd_ = false;
  std::optional<Server::Transfer> transfer = server_.beginTransfer();
  if (!transfer) return send_error(503, "Maximum downloads reached");
  const std::optional<FileInfo> found = _sharedFileOrRefusal();
  if (!found) return;
  const FileInfo& info = *found;
  try {
    runStartDownloadActions(info.size);
  } catch (const PermissionDeniedError&) {
    send_response(403);
    end_headers();
    return;
  } catch (const std::system_error& e) {
    if (!isAccessDenied(e)) throw;
    send_response(403);
    end_headers();
    return;
  }

  // A range of another version than this one: the whole file instead (If-Range).
  const bool hasRangeHeader = request_.header("Range").has_value() && _ifRangeMatches();
  std::uint64_t first = 0;
  std::uint64_t last = info.size - 1;  // wraps for an empty file; only used when size > 0
  if (hasRangeHeader) {
    if (!range || range->first >= info.size) {
      send_response(416);
      end_headers();
      return;
    }
    first = range->first;
    if (range->last && *range->last < info.size) last = *range->last;
  }
  const std::uint64_t length = info.size == 0 ? 0 : last - first + 1;
  const SharedFile& file = *server_.sharedFile();

  // The bar and the lines show this response's part of the file, not the whole of it.
  Progress progress(
      length, [](double size) { return formatSize(size); }, [](const std::string& line) { flushPrint(line); },
      LOG_OUTPUT_DURATION, useProgressBar());
  try {
    send_response(hasRangeHeader ? 206 : 200);
    send_header("Content-Length", std::to_string(length));
    // An empty file has no byte positions: "bytes 0--1/0" would be malformed.
    send_header("Content-Range", info.size == 0 ? std::string("bytes */0")
                                                : "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                      std::to_string(info.size));
    send_header("Content-type", info.contentType);
    send_header("Content-Disposition", "attachment; filename=" + info.name);
    // The recipient closes once it has read the body, which is how we learn that it did.
    send_header("Connection", "close");
    end_headers();
    progress.setRecipient(
        {nextRecipientNumber(), RecipientPath::RELAY, browserName(request_.header("User-Agent").value_or(""))}, first,
        info.size);
    if (length > 0) _sendFileRange(file, first, last, progress);
    // Sent is not received: the whole body may sit in socket buffers of a recipient that then
    // goes away. Its closing tells which.
    transfer->end();
    connection_.awaitPeerClose(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(server_.limits().sendIdleTimeout)));
    progress.update(length, true);
    progress.endTransfer(TransferEnd::FINISHED);
  } catch (const std::system_error& e) {
    // A recipient who goes away has cancelled; anything else failed on our side.
    progress.endTransfer(isConnectionError(e) ? TransferEnd::CANCELLED : TransferEnd::FAILED, e.what());
    runDownloadExceptionActions(e);
    // After the headers, the connection's end cuts the body short, which the recipient notices.
    const auto* lost = dynamic_cast<const SharedFileUnavailable*>(&e);
    if (lost && !responseStarted_) _refuseUnavailableFile(*lost);
    return;
  }
  // A part that ends before the file does is a probe or one segment of several: the download is
  // the part that delivers the file's last byte (a multi-connection download counts once).
  reachedFileEnd_ = info.size == 0 || last == info.size - 1;
  try {
    runPostDownloadActions(info.size);
  } catch (const std::system_error& e) {
    runDownloadExceptionActions(e);
  }
}

void DownloadHandler::_sendFileRange(const SharedFile& file, std::uint64_t first, std::uint64_t last,
                                     Progress& progress) {
  std::uint64_t position = first;
  while (position <= last) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_CHUNK, last + 1 - position));
    std::size_t sent = 0;
    try {
      sent = connection_.sendFile(file.fd(), position, want);
    } catch (const std::system_error& e) {
      if (isConnectionError(e) || e.code() == std::errc::timed_out) throw;
      file.failUnreadable(e.code());  // the file failed, not the recipient
    }
    // Looked at after every block: a file rewritten in place while it is sent, or cut short,
    // gives a cut download rather than a silent mix or a short body that looks complete.
    if (!file.contentUnchanged()) throw SharedFileChanged();
    if (sent == 0) file.failUnreadable(std::make_error_code(std::errc::io_error));
    bytesServed_ += sent;
    progress.update(position - first);
  }
}

void DownloadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  flushPrint("[" + date_time_string() + "] Downloading by user");
}

void DownloadHandler::_handlePostDownloadActions(std::uint64_t /*size*/) {
  if (!reachedFileEnd_) return;
  flushPrint(
      "File sending is complete. Please wait for the recipient to finish downloading before you close the "
      "application.\n");
  server_.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(const std::exception& error) {
  // The sharer has already been told why, once for the share.
  if (dynamic_cast<const SharedFileUnavailable*>(&error)) return;
  if (isConnectionError(error)) {
    flushPrint("\nConnection disconnected, wait retrying.\n");
  } else {
    flushPrint("\nUser closes the connection, please try again.\n");
  }
}

}  // namespace tvx
