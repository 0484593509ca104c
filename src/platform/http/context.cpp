/*
 * Gives handlers their per-request context, along with the parsing it rests on: URL-encoded and
 * multipart bodies, cookies, percent escapes and header parameters. Ctx splits the path when it is
 * built, but parses query, cookies and form only when first asked and keeps the results.
 * MultipartReader is a state machine fed in pieces of any size, with Finish called after the last.
 * Handlers fill response_ through Set, Append, Send and SendStream, and Next hands control to the
 * router with the same context.
 */
#include "platform/http/context.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

#include "platform/base/errors.h"
#include "platform/http/client_address.h"
#include "platform/http/request_body.h"
#include "platform/http/router.h"

namespace http {

std::string NewRequestId() {
  // Each thread seeds its own generator once, so no lock is needed.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
  return id;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lets PercentDecode tell a character that is no hex digit from the digit 0.
  return -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `name` in a header such as `multipart/form-data; boundary=xyz`.
std::string HeaderParam(std::string_view header, std::string_view name) {
  // The search starts at the first semicolon, so the leading value, such as form-data, is never
  // taken for a parameter. A missing parameter and an empty one both give an empty string.
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = Trim(header.substr(pos));
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (!IEquals(Trim(rest.substr(0, eq)), name)) continue;
    std::string_view value = rest.substr(eq + 1);
    if (!value.empty() && value.front() == '"') {
      const size_t close = value.find('"', 1);
      return std::string(value.substr(1, close == std::string_view::npos ? value.npos : close - 1));
    }
    return std::string(Trim(value.substr(0, value.find(';'))));
  }
  return "";
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A cut-off or invalid escape is copied as it stands, so "100%" stays "100%". "%41" gives 4 *
    // 16 + 1 = 65, the letter A.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so an ampersand written for another character is not escaped a second
  // time.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's tm, so threads share no buffer, and it gives UTC, as the literal
  // GMT below requires.
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string RenderCookie(const http::Cookie& c) {
  // Name and value go out as given, neither quoted nor encoded. Empty attributes are left out, and
  // without expires the browser treats it as a session cookie.
  std::string out = c.name + "=" + c.value;
  if (!c.path.empty()) out += "; path=" + c.path;
  if (!c.domain.empty()) out += "; domain=" + c.domain;
  if (c.expires) out += "; expires=" + HttpDate(*c.expires);
  if (c.http_only) out += "; HttpOnly";
  if (c.secure) out += "; secure";
  if (!c.same_site.empty()) out += "; SameSite=" + c.same_site;
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseUrlEncoded(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t amp = body.find('&', i);
    if (amp == std::string_view::npos) amp = body.size();
    // Pieces are split before they are decoded, so an escaped & or = stays part of its value.
    // "a=1&&b" gives a with "1" and b with an empty value.
    std::string_view pair = body.substr(i, amp - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(PercentDecode(pair, true), "");
      } else {
        out.emplace_back(PercentDecode(pair.substr(0, eq), true),
                         PercentDecode(pair.substr(eq + 1), true));
      }
    }
    i = amp + 1;
  }
  return out;
}

Form ParseMultipart(std::string_view body, std::string_view content_type) {
  if (!content_type.starts_with("multipart/form-data")) throw HttpError(400, "multipart: not a multipart body");
  IncomingBody incoming(content_type);
  incoming.Feed(body);
  incoming.Finish();
  return incoming.TakeForm();
}

std::string UploadedFile::Read() const {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < out.size()) {
    // pread takes its own position, so reading one file does not move the offset for others in the
    // same spool. It may return fewer bytes than asked, hence the loop.
    const ssize_t n = ::pread(spool->Descriptor(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // The spool must hold all size bytes; an early end is reported as EIO, since errno is not set
    // at end of file.
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read an uploaded file");
    done += static_cast<size_t>(n);
  }
  return out;
}

namespace {

// A part's head larger than this is not a head.
constexpr size_t kMaxPartHead = 64 * 1024;

}  // namespace

MultipartReader::MultipartReader(std::string_view content_type, FileBytes file_bytes)
    : file_bytes_(std::move(file_bytes)) {
  const std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) throw HttpError(400, "multipart: boundary not found");
  // The first delimiter may open the body, but later ones own the line break before them, so
  // part_end_ includes it and that break does not end up in the part's data.
  delimiter_ = "--" + boundary;
  part_end_ = "\r\n" + delimiter_;
}

void MultipartReader::Feed(std::string_view bytes) {
  // Worked on in place when nothing waits from before; what stays unknown is kept.
  if (!pending_.empty()) {
    pending_.append(bytes);
    // From here bytes points into pending_, which must not change while bytes is still read.
    bytes = pending_;
  }
  size_t at = 0;
  auto keep = [&](size_t from) {
    // Copied before the assignment because bytes may view pending_ itself. Afterwards bytes may
    // dangle, so callers return at once.
    std::string rest(bytes.substr(from));
    pending_ = std::move(rest);
  };
  for (;;) {
    const std::string_view rest = bytes.substr(at);
    switch (state_) {
      case State::kPreamble: {
        // With delimiter "--xy", a miss keeps the last three bytes, so a delimiter split between
        // two calls is still found.
        const size_t found = rest.find(delimiter_);
        if (found == std::string_view::npos) {
          // Only the start of a delimiter can matter later.
          keep(at + rest.size() - std::min(rest.size(), delimiter_.size() - 1));
          return;
        }
        at += found + delimiter_.size();
        state_ = State::kDelimiterEnd;
        break;
      }
      case State::kDelimiterEnd:
        // Two bytes decide what follows: "--" closes the body, a line break starts a part.
        if (rest.size() < 2) return keep(at);
        if (rest.substr(0, 2) == "--") {
          state_ = State::kEpilogue;
          pending_.clear();
          return;
        }
        if (rest.substr(0, 2) != "\r\n") throw HttpError(400, "multipart: malformed boundary");
        at += 2;
        state_ = State::kHeaders;
        break;
      case State::kHeaders: {
        const size_t end = rest.find("\r\n\r\n");
        if (end == std::string_view::npos) {
          // An unfinished head waits in pending_ between calls; this limit stops it from growing
          // without end.
          if (rest.size() > kMaxPartHead) throw HttpError(400, "multipart: malformed part");
          return keep(at);
        }
        StartPart(rest.substr(0, end));
        at += end + 4;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        const size_t end = rest.find(part_end_);
        if (end == std::string_view::npos) {
          // All but what could be the start of the part's end is the part's.
          const size_t sure = rest.size() - std::min(rest.size(), part_end_.size() - 1);
          // For boundary x, part_end_ is five bytes long, so a miss releases all but the last
          // four.
          PartBytes(rest.substr(0, sure));
          return keep(at + sure);
        }
        PartBytes(rest.substr(0, end));
        at += end + part_end_.size();
        state_ = State::kDelimiterEnd;
        break;
      }
      case State::kEpilogue:
        pending_.clear();
        return;
    }
  }
}

Form MultipartReader::Finish() {
  switch (state_) {
    // Only the closing delimiter makes a body complete. The form is moved out, so a second call
    // would not return it again.
    case State::kEpilogue: return std::move(form_);
    case State::kDelimiterEnd: throw HttpError(400, "multipart: malformed boundary");
    case State::kHeaders: throw HttpError(400, "multipart: malformed part");
    default: throw HttpError(400, "multipart: NextPart: EOF");
  }
}

void MultipartReader::StartPart(std::string_view headers) {
  std::string name, filename, type;
  bool has_filename = false;
  size_t line_start = 0;
  while (line_start <= headers.size()) {
    size_t line_end = headers.find("\r\n", line_start);
    if (line_end == std::string_view::npos) line_end = headers.size();
    std::string_view line = headers.substr(line_start, line_end - line_start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view key = Trim(line.substr(0, colon));
      std::string_view value = Trim(line.substr(colon + 1));
      if (IEquals(key, "Content-Disposition")) {
        name = HeaderParam(value, "name");
        // The parameter's presence decides, not its value: a file input left empty sends
        // filename="" and still becomes an entry in files.
        has_filename = value.find("filename") != std::string_view::npos;
        filename = HeaderParam(value, "filename");
      } else if (IEquals(key, "Content-Type")) {
        type = std::string(value);
      }
    }
    line_start = line_end + 2;
  }
  // The entry is added before its data arrives, because PartBytes writes to the last entry of
  // whichever list in_file_ selects.
  in_file_ = has_filename;
  if (in_file_) {
    form_.files.push_back(UploadedFile{std::move(name), std::move(filename), std::move(type), {}});
  } else {
    form_.values.emplace_back(std::move(name), std::string());
  }
}

void MultipartReader::PartBytes(std::string_view bytes) {
  if (bytes.empty()) return;
  if (in_file_) {
    // Called once for each piece, so one file may take several calls, and an empty file takes
    // none.
    file_bytes_(form_.files.back(), bytes);
  } else {
    form_.values.back().second.append(bytes);
  }
}

std::vector<const UploadedFile*> Form::Files(std::string_view field) const {
  // The pointers refer into files and hold only while this Form lives and files is not changed.
  std::vector<const UploadedFile*> out;
  for (const auto& f : files)
    if (f.field == field) out.push_back(&f);
  return out;
}

std::vector<const UploadedFile*> Form::AllFiles() const {
  std::vector<const UploadedFile*> out;
  for (const auto& f : files) out.push_back(&f);
  return out;
}

std::optional<std::string_view> Form::Value(std::string_view field) const {
  // The first of repeated fields wins. nullopt means the field is absent; an empty field gives an
  // empty view.
  for (const auto& [k, v] : values)
    if (k == field) return std::string_view(v);
  return std::nullopt;
}

Ctx::Ctx(const Router& router, const RequestData& request)
    : router_(router), request_(request), locals_(request.admitted) {
  std::string_view raw = request.target;
  raw = raw.substr(0, raw.find('?'));
  // A + stays a +, unlike in queries and forms. Decoding comes before the split below, so an
  // escaped slash also separates segments.
  path_ = PercentDecode(raw, false);
  if (path_.empty()) path_ = "/";
  std::string_view p = path_;
  size_t i = 0;
  while (i < p.size()) {
    const size_t j = p.find('/', i);
    const size_t end = j == std::string_view::npos ? p.size() : j;
    // Segments are views into path_, which must not change afterwards. Empty ones are dropped:
    // "/a//b/" gives a and b.
    if (end > i) segments_.push_back(p.substr(i, end - i));
    i = end + 1;
  }
}

std::string_view Ctx::Header(std::string_view name) const {
  // The first match wins. Absent and empty look alike here; HasHeader tells them apart.
  for (const auto& [k, v] : request_.headers)
    if (IEquals(k, name)) return v;
  return {};
}

std::string Ctx::VisitorAddress() const {
  // With this flag set the header is ignored; otherwise a non-empty X-Forwarded-For takes
  // precedence over Ip().
  if (request_.client_from_proxies) return std::string(Ip());
  return GetVisitorIP(Header("X-Forwarded-For"), Ip());
}

bool Ctx::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : request_.headers)
    if (IEquals(k, name)) return true;
  return false;
}

void Ctx::ParseQuery() const {
  // Parsed once and not rebuilt, so the views Query returns into query_ stay valid.
  if (query_) return;
  const size_t q = request_.target.find('?');
  query_ = q == std::string_view::npos ? std::vector<std::pair<std::string, std::string>>{}
                                       : ParseUrlEncoded(request_.target.substr(q + 1));
}

std::string_view Ctx::Query(std::string_view key) const {
  ParseQuery();
  for (const auto& [k, v] : *query_) {
    if (k != key) continue;
    // Checked on reading, so a value nobody asks for does not matter.
    base::RefuseUnstorable(v, "query value ", key);
    return v;
  }
  return {};
}

bool Ctx::HasQuery(std::string_view key) const {
  ParseQuery();
  for (const auto& [k, v] : *query_)
    if (k == key) return true;
  return false;
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k != name) continue;
    base::RefuseUnstorable(v, "path value ", name);
    return v;
  }
  return {};
}

void Ctx::ParseCookies() const {
  if (cookies_) return;
  // Set even when there is no Cookie header, so the headers are scanned only once.
  cookies_.emplace();
  for (const auto& [k, header] : request_.headers) {
    if (!IEquals(k, "Cookie")) continue;
    size_t i = 0;
    while (i < header.size()) {
      size_t semi = header.find(';', i);
      if (semi == std::string_view::npos) semi = header.size();
      std::string_view pair = Trim(header.substr(i, semi - i));
      const size_t eq = pair.find('=');
      // A piece without = is skipped. One pair of quotes around the value is removed, and nothing
      // is percent-decoded.
      if (eq != std::string_view::npos) {
        std::string_view value = Trim(pair.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        cookies_->emplace_back(Trim(pair.substr(0, eq)), value);
      }
      i = semi + 1;
    }
  }
}

std::string_view Ctx::Cookie(std::string_view name) const {
  ParseCookies();
  for (const auto& [k, v] : *cookies_)
    if (k == name) return v;
  return {};
}

const Form& Ctx::FormBody() {
  if (!form_) {
    // A stored decoding failure surfaces here, so a handler that never asks for the form does not
    // meet it.
    if (request_.form_error) std::rethrow_exception(request_.form_error);
    const Form* form = request_.form;
    if (!form) {
      // A body the server did not decode as it arrived (a request made in-process).
      const std::string_view type = ContentType();
      // parsed_form_ owns the result, because form_ is only a pointer.
      Form& parsed = parsed_form_.emplace();
      // 19 is the length of "multipart/form-data"; its boundary parameter follows. Any other type
      // is read as URL-encoded.
      if (type.substr(0, 19) == "multipart/form-data") {
        parsed = ParseMultipart(Body(), type);
      } else {
        parsed.values = ParseUrlEncoded(Body());
      }
      form = &parsed;
    }
    // Field values are texts; files (names included) are checked where they are stored.
    for (const auto& [k, v] : form->values) {
      base::RefuseUnstorable(k, "a form field name");
      base::RefuseUnstorable(v, "a form field");
    }
    // Set last: if a check throws, form_ stays unset and the next call checks again.
    form_ = form;
  }
  return *form_;
}

void Ctx::SetLocal(std::string key, std::any value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

const std::any* Ctx::Local(std::string_view key) const {
  // The pointer refers to the stored value itself, so setting the same key again changes what its
  // holder sees.
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

void Ctx::Set(std::string_view name, std::string value) {
  // Replaces the first header of that name, in any letter case. Append adds another line instead,
  // as repeated Set-Cookie headers need.
  for (auto& [k, v] : response_.headers) {
    if (IEquals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  response_.headers.emplace_back(std::string(name), std::move(value));
}

void Ctx::Append(std::string_view name, std::string value) {
  response_.headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : response_.headers)
    if (IEquals(k, name)) return v;
  return {};
}

void Ctx::SetCookie(const http::Cookie& cookie) {
  // A later cookie of the same name replaces the earlier one in this reply.
  const std::string prefix = cookie.name + "=";
  auto& h = response_.headers;
  h.erase(std::remove_if(h.begin(), h.end(),
                         [&](const auto& kv) {
                           // The = in prefix keeps id from matching id2. Path and domain are not
                           // compared, so a cookie differing only in those is replaced too.
                           return IEquals(kv.first, "Set-Cookie") && kv.second.starts_with(prefix);
                         }),
          h.end());
  Append("Set-Cookie", RenderCookie(cookie));
}

void Ctx::Send(std::string body, std::string_view content_type) {
  // Dropping the stream here, and the body in SendStream, lets the last call decide the reply.
  response_.stream.reset();
  response_.stream_length.reset();
  response_.body = std::move(body);
  Set("Content-Type", std::string(content_type));
}

void Ctx::SendStream(std::unique_ptr<BodyStream> stream, std::string_view content_type) {
  response_.body.clear();
  response_.stream = std::move(stream);
  response_.stream_length.reset();
  Set("Content-Type", std::string(content_type));
}

void Ctx::SendStream(std::unique_ptr<BodyStream> stream, std::string_view content_type, uint64_t length) {
  SendStream(std::move(stream), content_type);
  // Must follow the call above, which resets the length.
  response_.stream_length = length;
}

void Ctx::Redirect(std::string_view location, int status) {
  // Only the status and Location change; a body already set stays.
  Status(status);
  Set("Location", std::string(location));
}

// The router gets this same object, so locals and response headers set so far carry over to what
// runs next.
void Ctx::Next() { router_.RunNext(*this); }

}  // namespace http
