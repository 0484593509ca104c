// Boost's assertions in the fuzz build (BOOST_ENABLE_ASSERT_HANDLER): each one that fails is a
// fault, as with the default handler, except one that Beast's parser of this Boost version
// states wrongly. A last chunk whose CRLFs arrive one read at a time ("0\r\n", then "\r") reaches
// `BOOST_ASSERT(n >= 5)` in parse_chunk_header with four bytes; the code after it asks for more
// bytes, as it should (later Beast releases relaxed the assertion). Release builds compile
// assertions out, so the server takes that path in any case; the fuzzer must too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr &&
      std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr)
    return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expr, msg ? ": " : "",
               msg ? msg : "");
  std::abort();
}

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  assertion_failed_msg(expr, nullptr, function, file, line);
}

}  // namespace boost
