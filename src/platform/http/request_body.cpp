#include "platform/http/request_body.h"

#include <utility>

#include "platform/base/fiber.h"

namespace http {

IncomingBody::IncomingBody(std::string_view content_type) {
  if (!content_type.starts_with("multipart/form-data")) return;
  spooling_ = true;  // from the first file byte on
  try {
    multipart_.emplace(content_type, [this](UploadedFile& file, std::string_view bytes) { FileBytes(file, bytes); });
  } catch (const HttpError&) {
    form_error_ = std::current_exception();
  }
}

void IncomingBody::FileBytes(UploadedFile& file, std::string_view bytes) {
  // A file's bytes are one run of the spool: the form's parts come one after another.
  if (file.size == 0) {
    file.offset = queued_;
    digests_.emplace_back();
  }
  const size_t digest = digests_.size() - 1;
  if (!runs_.empty() && runs_.back().first == digest) {
    runs_.back().second += bytes.size();
  } else {
    runs_.emplace_back(digest, bytes.size());
  }
  pending_.append(bytes);
  queued_ += bytes.size();
  file.size += bytes.size();
}

void IncomingBody::Feed(std::string_view bytes) {
  size_ += bytes.size();
  if (multipart_) {
    try {
      multipart_->Feed(bytes);
    } catch (const HttpError&) {
      form_error_ = std::current_exception();
      multipart_.reset();
    }
    return;
  }
  if (form_error_) return;  // a multipart body that cannot be decoded is not kept
  pending_.append(bytes);
  if (!spooling_ && pending_.size() > kInMemoryBody) spooling_ = true;
}

void IncomingBody::Flush() {
  if (!spooling_ || pending_.empty()) return;
  const auto write = [this] {
    if (!spool_) spool_ = std::make_shared<base::StagingFile>();
    spool_->Write(pending_);
    // Each file's digest is taken on the way, so it is never read again for it.
    std::string_view rest = pending_;
    for (const auto& [digest, length] : runs_) {
      digests_[digest].Update(rest.substr(0, length));
      rest.remove_prefix(length);
    }
  };
  // A batch takes a while to write and hash: from a fiber, on the blocking pool.
  if (pending_.size() >= kInMemoryBody) {
    base::Blocking(write);
  } else {
    write();
  }
  runs_.clear();
  pending_.clear();
}

void IncomingBody::Finish() {
  Flush();
  if (!multipart_) return;
  try {
    form_.emplace(multipart_->Finish());
    size_t digest = 0;
    for (UploadedFile& file : form_->files) {
      if (file.size == 0) continue;
      file.spool = spool_;
      file.sha256 = digests_[digest++].HexDigest();
    }
  } catch (const HttpError&) {
    form_error_ = std::current_exception();
  }
  multipart_.reset();
}

void IncomingBody::Describe(RequestData& request) {
  request.body_size = size_;
  request.form = form_ ? &*form_ : nullptr;
  request.form_error = form_error_;
  if (form_ || form_error_) {
    request.body = {};
  } else if (spooling_) {
    request.body = spool_ ? spool_->View() : std::string_view();
  } else {
    request.body = pending_;
  }
}

Form IncomingBody::TakeForm() {
  if (form_error_) std::rethrow_exception(form_error_);
  if (!form_) throw HttpError(400, "multipart: not a multipart body");
  return std::move(*form_);
}

}  // namespace http
