// The page's assets: files under the resource directory's "static" folder.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/Utils.h"
#include "server/Connection.h"
#include "server/DownloadHandler.h"

namespace tvx {

void DownloadHandler::_handleDefaultHead() { _serveStaticFile(path, true); }

void DownloadHandler::_serveStaticFile(const std::string& requestPath, bool headOnly) {
  namespace fs = std::filesystem;
  // Only the page and its assets are served: the "static" folder of the resource directory, reached
  // through "/static/". Anything that would leave it, a folder, or a missing file is "not found".
  auto notFound = [this] { send_error(404, "File not found"); };
  static constexpr std::string_view PREFIX = "/static/";
  const std::string decoded = percentDecode(requestPath);
  if (decoded.rfind(PREFIX, 0) != 0 || decoded.find('\0') != std::string::npos ||
      decoded.find('\\') != std::string::npos) {
    return notFound();
  }
  std::string_view rest = std::string_view(decoded).substr(PREFIX.size());
  fs::path relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment == "..") return notFound();
    if (segment.empty() || segment == ".") continue;
    relative /= fs::path(std::string(segment));
  }
  std::error_code ec;
  const fs::path root = fs::canonical(server_.resourceDir() / "static", ec);
  if (ec || relative.empty()) return notFound();
  const fs::path real = fs::canonical(root / relative, ec);
  if (ec) return notFound();
  // Symbolic links are followed only while they stay inside the folder.
  const fs::path inside = real.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return notFound();
  if (!fs::is_regular_file(real, ec)) return notFound();

  const UniqueFd file = _openForReading(real.string());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  send_response(200);
  send_header("Content-type", guessContentType(real));
  send_header("Content-Length", std::to_string(size));
  send_header("Last-Modified", date_time_string(info.st_mtime));
  end_headers();
  if (headOnly) return;
  std::uint64_t offset = 0;
  while (offset < size) {
    if (connection_.sendFile(file.get(), offset, std::min<std::uint64_t>(DOWNLOAD_CHUNK, size - offset)) == 0) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "static file shrank while being sent");
    }
  }
}

}  // namespace tvx
