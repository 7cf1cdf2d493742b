/*
 * Checks how classifyErrno and classifyError sort error values into ErrorKind, and how
 * isConnectionError and isAccessDenied judge exceptions. The same errno goes through std's system
 * and generic categories, Boost's system category and a thrown boost::system::system_error, and
 * must land in the same kind each time. End of stream and truncated TLS count as lost connections.
 * A value that merely equals an errno in another category does not.
 */
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/Errors.h"

namespace tvx {
namespace {

TEST(Errors, ErrnoValuesByKind) {
  struct Case {
    int error;
    ErrorKind kind;
  };
  // Reset, broken pipe, abort, not connected and shutdown mean a link went away; refused and
  // unreachable mean one never formed; timeouts, missing files, EAGAIN and 0 fall to OTHER.
  const Case cases[] = {
      {ECONNRESET, ErrorKind::CONNECTION_LOST},
      {EPIPE, ErrorKind::CONNECTION_LOST},
      {ECONNABORTED, ErrorKind::CONNECTION_LOST},
      {ENOTCONN, ErrorKind::CONNECTION_LOST},
      {ESHUTDOWN, ErrorKind::CONNECTION_LOST},
      {ECONNREFUSED, ErrorKind::CONNECTION_FAILED},
      {ENETUNREACH, ErrorKind::CONNECTION_FAILED},
      {EHOSTUNREACH, ErrorKind::CONNECTION_FAILED},
      {EACCES, ErrorKind::ACCESS_DENIED},
      {EPERM, ErrorKind::ACCESS_DENIED},
      {ENOENT, ErrorKind::OTHER},
      {ETIMEDOUT, ErrorKind::OTHER},
      {EAGAIN, ErrorKind::OTHER},
      {0, ErrorKind::OTHER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyErrno(c.error), c.kind) << c.error;
    // The same value reaches us in every category the program meets.
    EXPECT_EQ(classifyError(std::error_code(c.error, std::system_category())), c.kind) << c.error;
    EXPECT_EQ(classifyError(std::error_code(c.error, std::generic_category())), c.kind) << c.error;
    const boost::system::error_code boostCode(c.error, boost::system::system_category());
    EXPECT_EQ(classifyError(boostCode), c.kind) << c.error;
    // A thrown exception is classified through the code it carries, reached here through an
    // exception_ptr.
    EXPECT_EQ(classifyError(std::make_exception_ptr(boost::system::system_error(boostCode))),
              c.error == 0 ? ErrorKind::OTHER : c.kind)
        << c.error;
  }
}

TEST(Errors, EndOfStreamAndCutTlsAreLostConnections) {
  const boost::system::error_code eof = boost::asio::error::eof;
  const boost::system::error_code truncated = boost::asio::ssl::error::stream_truncated;
  const boost::system::error_code aborted = boost::asio::error::operation_aborted;
  EXPECT_EQ(classifyError(eof), ErrorKind::CONNECTION_LOST);
  EXPECT_EQ(classifyError(truncated), ErrorKind::CONNECTION_LOST);
  // operation_aborted comes from a local cancellation rather than the peer, so it stays OTHER.
  EXPECT_EQ(classifyError(aborted), ErrorKind::OTHER);
  EXPECT_TRUE(isConnectionError(std::make_exception_ptr(boost::system::system_error(eof))));
  EXPECT_FALSE(isConnectionError(std::make_exception_ptr(boost::system::system_error(aborted))));
  // A misc-category value that happens to equal an errno is not that errno.
  EXPECT_EQ(classifyError(boost::system::error_code(ECONNRESET, boost::asio::error::get_misc_category())),
            ErrorKind::OTHER);
}

TEST(Errors, ExceptionsByTheirCode) {
  const std::system_error reset(std::make_error_code(std::errc::connection_reset), "send");
  const std::system_error denied(std::make_error_code(std::errc::permission_denied), "open");
  const std::runtime_error plain("Connection reset by peer");
  // Classification goes by the exception's error code, so a reset counts as a connection error and
  // not as access denied.
  EXPECT_TRUE(isConnectionError(static_cast<const std::exception&>(reset)));
  EXPECT_FALSE(isAccessDenied(static_cast<const std::exception&>(reset)));
  EXPECT_TRUE(isAccessDenied(static_cast<const std::exception&>(denied)));
  EXPECT_FALSE(isConnectionError(static_cast<const std::exception&>(plain)));  // the text alone says nothing
  EXPECT_TRUE(isConnectionError(std::make_exception_ptr(reset)));
  // An empty exception_ptr, or one holding a thrown int, is simply not a connection error.
  EXPECT_FALSE(isConnectionError(std::exception_ptr()));
  EXPECT_FALSE(isConnectionError(std::make_exception_ptr(42)));
}

}  // namespace
}  // namespace tvx
