/*
 * Sorts failures into ErrorKind. classifyErrno maps a handful of errno values, and the error_code,
 * exception and exception_ptr overloads each reduce their input to an error_code and classify
 * that. A code whose category carries errno values goes straight to classifyErrno. Otherwise
 * Asio's end of stream and TLS truncation count as a lost connection, and a code whose default
 * condition is generic is classified by that condition's value. A zero code, a null exception_ptr
 * and anything not derived from std::exception are OTHER.
 */
#include "core/Errors.h"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

namespace tvx {

namespace {

// Categories whose values are errno values: the standard library's and Boost's, as they arrive
// converted to std::error_code.
bool carriesErrno(const std::error_category& category) noexcept {
  // Each is built once from a zero Boost code converted to std::error_code, so the comparison
  // below matches whatever category object converted Boost codes really carry.
  static const std::error_category& boostSystem =
      std::error_code(boost::system::error_code(0, boost::system::system_category())).category();
  static const std::error_category& boostGeneric =
      std::error_code(boost::system::error_code(0, boost::system::generic_category())).category();
  return category == std::generic_category() || category == std::system_category() || category == boostSystem ||
         category == boostGeneric;
}

}  // namespace

ErrorKind classifyErrno(int error) noexcept {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN:
      return ErrorKind::CONNECTION_LOST;
    case ECONNREFUSED:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::CONNECTION_FAILED;
    case EACCES:
    case EPERM:
      return ErrorKind::ACCESS_DENIED;
    default:
      return ErrorKind::OTHER;
  }
}

ErrorKind classifyError(const std::error_code& code) noexcept {
  // A zero code means success, so it is never a connection or access failure.
  if (!code) return ErrorKind::OTHER;
  // For example, std::error_code(ECONNREFUSED, std::generic_category()) gives CONNECTION_FAILED
  // here.
  if (carriesErrno(code.category())) return classifyErrno(code.value());
  // The peer closed the stream, with or without the TLS goodbye.
  static const std::error_code endOfStream(boost::asio::error::make_error_code(boost::asio::error::eof));
  static const std::error_code truncated(
      boost::asio::ssl::error::make_error_code(boost::asio::ssl::error::stream_truncated));
  if (code == endOfStream || code == truncated) return ErrorKind::CONNECTION_LOST;
  const std::error_condition condition = code.default_error_condition();
  // This is the fallback for the remaining categories whose codes map onto errno through their
  // default condition.
  if (condition.category() == std::generic_category()) return classifyErrno(condition.value());
  return ErrorKind::OTHER;
}

ErrorKind classifyError(const std::exception& error) noexcept {
  // A Boost exception's code is converted to std::error_code, so both kinds of exception follow
  // the same rules.
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return classifyError(system->code());
  if (const auto* boost = dynamic_cast<const boost::system::system_error*>(&error))
    return classifyError(std::error_code(boost->code()));
  return ErrorKind::OTHER;
}

ErrorKind classifyError(const std::exception_ptr& error) noexcept {
  if (!error) return ErrorKind::OTHER;
  try {
    // Rethrowing is the only way to look inside an exception_ptr. Both catch clauses swallow what
    // they catch, which keeps the function noexcept; anything not derived from std::exception ends
    // as OTHER.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return classifyError(e);
  } catch (...) {
  }
  return ErrorKind::OTHER;
}

}  // namespace tvx
