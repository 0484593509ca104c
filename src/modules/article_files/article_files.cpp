/*
 * Stores uploaded files in the object store with one table row each, streams them back by
 * generated name and tracks how far background uploads have come. A save checks the whole request,
 * claims a name for each file, puts the object and then writes the row; the asynchronous form does
 * this in queued jobs that own their claim, their spooled bytes and a place in the task count.
 * Requests and jobs share the names in flight, the progress entries and that count, each under its
 * own mutex. Jobs hold a pointer to the service, so its destructor waits until the count is zero.
 */
#include "modules/article_files/article_files.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "platform/api/routes.h"
#include "platform/redis/redis.h"
#include "platform/resource/media.h"
#include "platform/resource/owners.h"

namespace article_files {
namespace {

// Gives up drawing a name after this many tries: the numbers are nearly all taken.
constexpr int kNameDraws = 100;

// Reads the bytes as unsigned, because UTF-8 text has bytes above 0x7f: 0xC3 is 195 here, but as a
// signed char it would be -61 and pass for a control character.
bool HasControlCharacter(std::string_view text) {
  for (unsigned char ch : text)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// Turns a store failure into the error the API reports. Both saves connect before they claim a
// name, so a failure here leaves nothing to undo.
storage::MinioClient Connect(const storage::MinioStorage& minio) {
  try {
    return minio.ConnectMinio();
  } catch (const storage::Error& e) {
    throw api::FileError(e.what());
  }
}

// Expects an article id that Check has let through, so the cast keeps its value, and the file as
// ForStore returned it, so that size is that of the stored bytes. The title comes from the
// client's file name, the other two names from the generated one.
ArticleFiles NewRow(uint64_t article_id, const http::UploadedFile& file,
                    const storage::UploadName& name) {
  return {.article_id = static_cast<int32_t>(article_id),
          .file_path = name.object_name,
          .file_name = name.file_name,
          .file_alt = storage::FileTitle(file.filename),
          .size = std::to_string(file.size),
          .status_id = 0};
}

}  // namespace

// ---- repository

std::vector<ArticleFiles> ArticleFilesRepository::FindByArticle(uint64_t article_id) const {
  return Table().Query().Where("article_id = ?", article_id).OrderBy("id", false).Find();
}

ArticleFiles ArticleFilesRepository::FindByFilename(std::string_view file_name) const {
  return Table().Query().Where("file_name = ?", std::string(file_name)).First();
}

// Counts without a condition on is_active, so a soft-deleted row still holds its name and a new
// upload cannot take it over.
bool ArticleFilesRepository::FileNameTaken(std::string_view file_name) const {
  return Table().Query().Where("file_name = ?", std::string(file_name)).Count() > 0;
}

// ---- progress

ProgressRegistry::ProgressRegistry(Clock now, std::chrono::steady_clock::duration keep, redis::Client* shared)
    : now_(std::move(now)), keep_(keep), shared_(shared) {}

// False means one thing only: Redis answered nil, which a SET with NX does when the key exists.
// With no shared store, or one that is down, the answer is true and the local entry decides. Every
// write sets the lifetime anew, 3600000 ms for a keep of one hour. Callers release progress_lock_
// first, so a slow Redis does not hold up other threads.
bool ProgressRegistry::Share(const std::string& upload_id, int percent, bool only_new) {
  if (!shared_ || shared_->Down()) return true;
  try {
    redis::Command set = {"SET", shared_->Key("upload", upload_id), std::to_string(percent), "PX",
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(keep_).count())};
    // NX makes the test and the write one step, so of two processes that claim the same id only
    // one succeeds.
    if (only_new) set.push_back("NX");
    return !shared_->Run(set).IsNil();
  } catch (const redis::Unavailable&) {
    return true;  // this process's entry answers meanwhile
  }
}

// Claims locally first and in the shared store second. The local entry stands while Redis is
// asked, so another thread of this process is refused at once; if Redis refuses, that entry is
// taken back.
bool ProgressRegistry::Reserve(const std::string& upload_id) {
  {
    std::lock_guard lock(progress_lock_);
    Expire();
    // try_emplace leaves an existing entry untouched, so a refused claim does not reset an upload
    // that stands at 40 to 0.
    if (!progress_map_.try_emplace(upload_id).second) return false;
  }
  if (Share(upload_id, 0, /*only_new=*/true)) return true;
  // Another process's upload holds that id.
  std::lock_guard lock(progress_lock_);
  progress_map_.erase(upload_id);
  return false;
}

void ProgressRegistry::Set(const std::string& upload_id, int percent) {
  {
    std::lock_guard lock(progress_lock_);
    Expire();
    const auto it = progress_map_.find(upload_id);
    // An unchanged percentage stops here, before Redis: a file sent in 10000 chunks causes at most
    // 99 shared writes, for 1 to 99. A finished entry is not changed any more either.
    if (it == progress_map_.end() || it->second.finished || it->second.percent == percent) return;
    it->second.percent = percent;
  }
  Share(upload_id, percent);
}

// Works once for each entry: a second call finds it finished and returns, so finished_ gets a
// single pair for it. An upload that failed at 63 stays at 63.
void ProgressRegistry::Finish(const std::string& upload_id, bool stored) {
  int percent = 0;
  {
    std::lock_guard lock(progress_lock_);
    Expire();
    const auto it = progress_map_.find(upload_id);
    if (it == progress_map_.end() || it->second.finished) return;
    if (stored) it->second.percent = 100;
    it->second.finished = true;
    it->second.finished_at = now_();
    // Queued with the same time as the entry holds, which Expire compares. The clock is read under
    // the lock, so the queue stays ordered by end time.
    finished_.emplace_back(it->second.finished_at, upload_id);
    percent = it->second.percent;
  }
  Share(upload_id, percent);  // kept `keep` from now
}

void ProgressRegistry::Forget(const std::string& upload_id) {
  {
    std::lock_guard lock(progress_lock_);
    const auto it = progress_map_.find(upload_id);
    // A finished entry stays, because its result is still to be read until it expires.
    if (it == progress_map_.end() || it->second.finished) return;
    progress_map_.erase(it);
  }
  if (!shared_ || shared_->Down()) return;
  try {
    shared_->Run({"DEL", shared_->Key("upload", upload_id)});
  } catch (const redis::Unavailable&) {
    // The shared entry reads 0 as an unknown id would, and expires within the hour.
  }
}

// Asks the shared store first, since the upload may run in another process. A missing key or an
// unreachable store leads on to this process's own entries, and an id unknown there too gives 0.
int ProgressRegistry::Get(const std::string& upload_id) {
  if (shared_ && !shared_->Down()) {
    try {
      const redis::Reply r = shared_->Run({"GET", shared_->Key("upload", upload_id)});
      if (r.type == redis::Reply::Type::kString) return std::atoi(r.text.c_str());
    } catch (const redis::Unavailable&) {
    }
  }
  std::lock_guard lock(progress_lock_);
  Expire();
  const auto it = progress_map_.find(upload_id);
  return it == progress_map_.end() ? 0 : it->second.percent;
}

size_t ProgressRegistry::Size() {
  std::lock_guard lock(progress_lock_);
  Expire();
  return progress_map_.size();
}

// The oldest end is at the front, so the loop stops at the first one that is still young enough:
// with a keep of one hour, an upload that ended 61 minutes ago goes and one that ended 59 minutes
// ago ends the loop. Running uploads are not in finished_ and do not expire.
void ProgressRegistry::Expire() {
  const TimePoint now = now_();
  while (!finished_.empty() && now - finished_.front().first >= keep_) {
    const auto it = progress_map_.find(finished_.front().second);
    // Erases just the entry this pair was queued for; one with the same id but another end time
    // stays.
    if (it != progress_map_.end() && it->second.finished &&
        it->second.finished_at == finished_.front().first)
      progress_map_.erase(it);
    finished_.pop_front();
  }
}

void ProgressWriter::Write(size_t chunk) {
  uploaded_size_ += chunk;
  // An empty file would divide by zero; its percentage stays 0 until the upload finishes.
  if (total_size_ == 0) return;
  // The cast below cuts off the fraction: 512 of 2048 bytes give 25, and 2047 of 2048 give 99.95,
  // so 99.
  const double percent =
      static_cast<double>(uploaded_size_) / static_cast<double>(total_size_) * 100;
  // Every byte read is not yet a stored file: 100 is kept for the end.
  registry_.Set(upload_id_, std::min(static_cast<int>(percent), 99));
}

// ---- service

// A generated name held by one upload until it ends: no other upload of this process draws its
// file name meanwhile, nor, for an asynchronous upload, its upload id. An asynchronous upload
// that never started lets go of its progress entry too.
class ArticleFilesService::NameClaim {
 public:
  // Claims nothing itself: the caller has already entered the name in names_in_flight_ and, with
  // an upload id, reserved that id. From here on the destructor gives both back.
  NameClaim(ArticleFilesService& service, storage::UploadName name, bool with_upload_id)
      : service_(&service), name_(std::move(name)), with_upload_id_(with_upload_id) {}
  // Leaves the source without a service, so its destructor does nothing and the name is released
  // once, by the last holder.
  NameClaim(NameClaim&& other) noexcept
      : service_(std::exchange(other.service_, nullptr)),
        name_(std::move(other.name_)),
        with_upload_id_(other.with_upload_id_),
        started_(other.started_),
        stored_(other.stored_) {}
  NameClaim& operator=(NameClaim&&) = delete;
  // The flags choose how progress ends: started and stored reports 100, started only keeps the
  // last value, and not started frees the id. The progress calls come before names_mutex_ is
  // taken, so the two locks are not nested here.
  ~NameClaim() {
    if (!service_) return;
    if (with_upload_id_) {
      if (started_)
        service_->progress_.Finish(UploadId(), stored_);
      else
        service_->progress_.Forget(UploadId());
    }
    std::lock_guard lock(service_->names_mutex_);
    service_->names_in_flight_.erase(name_.file_name);
  }

  const storage::UploadName& Name() const { return name_; }
  // Must give the same text that ClaimName reserved, or the progress entry would not be found.
  std::string UploadId() const { return std::to_string(name_.number); }
  // The upload began sending its file.
  void Started() { started_ = true; }
  // The file is stored and its row written.
  void Stored() { stored_ = true; }

 private:
  ArticleFilesService* service_;
  storage::UploadName name_;
  bool with_upload_id_;
  bool started_ = false;
  bool stored_ = false;
};

// Counts one upload as queued or running until it is destroyed (WaitForUploads).
class ArticleFilesService::Task {
 public:
  // Counts from construction, so an upload is waited for while it is still queued.
  explicit Task(ArticleFilesService& service) : service_(&service) {
    std::lock_guard lock(service_->tasks_mutex_);
    ++service_->tasks_running_;
  }
  Task(Task&& other) noexcept : service_(std::exchange(other.service_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (!service_) return;
    std::lock_guard lock(service_->tasks_mutex_);
    // Notifies with the mutex held: the waiter may be the service's destructor, and it cannot go
    // on to destroy the condition variable before this lock is released.
    if (--service_->tasks_running_ == 0) service_->tasks_done_.notify_all();
  }

 private:
  ArticleFilesService* service_;
};

// One file of an asynchronous save, owned by its background job, run or not. Its bytes stay
// where the request spooled them, held until the job ends or is dropped.
struct ArticleFilesService::StagedUpload {
  Task task;  // first: it ends last, once the file and the claim are let go of
  NameClaim claim;
  std::shared_ptr<base::StagingFile> spool;
  base::FileRange bytes;
  // Filled in while the request is at hand, but written only once the object is stored.
  ArticleFiles row;
};

ArticleFilesService::~ArticleFilesService() { WaitForUploads(); }

// Returns at once when nothing is queued or running, as the condition is tested before the first
// sleep.
void ArticleFilesService::WaitForUploads() {
  std::unique_lock lock(tasks_mutex_);
  tasks_done_.wait(lock, [this] { return tasks_running_ == 0; });
}

std::vector<ArticleFilesResponse> ArticleFilesService::All(ArticleFilesQueryRequest& req) const {
  std::vector<ArticleFilesResponse> out;
  for (const ArticleFiles& row : repo_.GetAll(req)) out.push_back(Map(row));
  return out;
}

resource::Uploads UploadedFiles(http::Ctx& c) {
  // Compares only the beginning, because the boundary parameter follows the type in the same
  // header.
  if (!c.ContentType().starts_with("multipart/form-data"))
    throw base::InvalidInput("request has no multipart/form-data Content-Type");
  return c.FormBody().AllFiles();
}

// Looks at every file before the first is stored, so a bad third name does not leave two files
// behind. The id limit is that of the int32 column: 2147483647 passes, 2147483648 is refused.
void ArticleFilesService::Check(const resource::Uploads& files, uint64_t article_id) const {
  if (article_id > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    throw base::InvalidInput("the article id is out of range");
  for (const http::UploadedFile* file : files)
    if (HasControlCharacter(file->filename)) throw base::InvalidInput("a file name holds a control character");
}

// Draws names until one is free in all three places: the uploads in flight, the upload ids if one
// is wanted, and the table. Gives up with a conflict after kNameDraws draws.
ArticleFilesService::NameClaim ArticleFilesService::ClaimName(const http::UploadedFile& file,
                                                              bool with_upload_id) {
  for (int draw = 0; draw < kNameDraws; ++draw) {
    // Declared outside the locked block on purpose: a rejected claim is destroyed at the end of
    // the turn, and its destructor takes names_mutex_, which would deadlock if this thread still
    // held it.
    std::optional<NameClaim> claim;
    {
      storage::UploadName name = storage::MakeUploadName("articles", file.filename, names_);
      std::lock_guard lock(names_mutex_);
      if (names_in_flight_.contains(name.file_name)) continue;
      // Comes after the check of the names and before the insert, so a refusal at either step
      // leaves nothing to give back.
      if (with_upload_id && !progress_.Reserve(std::to_string(name.number))) continue;
      names_in_flight_.insert(name.file_name);
      claim.emplace(*this, std::move(name), with_upload_id);
    }
    // The viewer finds a file by this name alone, so a name in the table is never given again.
    if (!repo_.FileNameTaken(claim->Name().file_name)) return std::move(*claim);
  }
  throw base::Conflict("no free file name left for " + storage::UploadStem(file.filename));
}

void ArticleFilesService::Save(const resource::Uploads& files, uint64_t article_id,
                               int32_t uploaded_by) {
  Check(files, article_id);
  // A request without files ends here, before the store is contacted.
  if (files.empty()) return;
  const storage::MinioClient client = Connect(minio_);
  for (const http::UploadedFile* file : files) {
    // Lives until the end of the turn, after the row is written, so the name passes from the
    // in-flight set to the table without a moment in which it looks free.
    const NameClaim claim = ClaimName(*file, /*with_upload_id=*/false);
    // What is sent and what the row records both come from this result, since preparing a file for
    // the store may change it.
    const http::UploadedFile stored = resource::ForStore(minio_, *file);
    // The object first: a failed store leaves no row naming a missing object.
    client.PutFile(minio_.Bucket(), claim.Name().object_name, stored.Range());
    ArticleFiles row = NewRow(article_id, stored, claim.Name());
    row.created_by_id = uploaded_by;
    // Each file is complete before the next begins: if the third fails, the first two keep their
    // objects and rows.
    repo_.Create(row);
  }
}

void ArticleFilesService::SaveAsync(const resource::Uploads& files, uint64_t article_id,
                                    int32_t uploaded_by) {
  Check(files, article_id);
  if (files.empty()) return;
  const storage::MinioClient client = Connect(minio_);
  // Jobs are gathered first and posted together, so none runs while a later file can still be
  // refused.
  std::vector<base::Executor::Job> jobs;
  for (const http::UploadedFile* file : files) {
    NameClaim claim = ClaimName(*file, /*with_upload_id=*/true);
    const http::UploadedFile stored = resource::ForStore(minio_, *file);
    ArticleFiles row = NewRow(article_id, stored, claim.Name());
    // Has to be read before the claim is moved into the staged upload below.
    row.upload_id = claim.UploadId();
    row.created_by_id = uploaded_by;
    // Shared only so a job can be copied; one job owns it.
    auto upload = std::make_shared<StagedUpload>(
        StagedUpload{Task(*this), std::move(claim), stored.spool, stored.Range(), std::move(row)});
    // The client is copied into the job, because the local one ends when this call returns, which
    // may be before the job runs.
    jobs.push_back([this, client, upload, stop = background_.StopToken()] {
      UploadToMinIO(client, *upload, stop);
    });
  }
  // All or none: a refusal drops every job, and each upload's name, file and progress with it.
  background_.Post(std::move(jobs));
}

// Runs one job to its end and logs failures of the store or the table instead of throwing them, as
// no request is waiting. The claim reports the final progress when the job lets go of the upload.
void ArticleFilesService::UploadToMinIO(const storage::MinioClient& client, StagedUpload& upload,
                                        std::stop_token stop) {
  // Set before any work: from here on the claim's end counts as a finished upload, whose
  // percentage stays readable, and not as one that was dropped.
  upload.claim.Started();
  const std::string& object_name = upload.claim.Name().object_name;
  ProgressWriter progress(progress_, upload.claim.UploadId(), upload.bytes.size);
  bool stored = false;
  try {
    // Progress counts the bytes handed to the store, not those read for the payload's hash.
    client.PutFile(
        minio_.Bucket(), object_name, upload.bytes, {},
        [&](uint64_t sent) { progress.Write(static_cast<size_t>(sent)); }, stop);
    stored = true;
  } catch (const std::exception& e) {
    log_.Error()
        .Str("label", "Article:uploadToMinIO-4")
        .Err(e.what())
        .Msg("the object store did not take the file");
    // Without the store's answer (a transfer cut short) the object may be there all the same.
    const auto* refusal = dynamic_cast<const storage::Error*>(&e);
    // A storage error with a status, such as 403, is a definite refusal, so there is no object to
    // remove. Status 0 or an error of another type leaves the outcome open.
    if (!refusal || refusal->status() == 0) RemoveObject(client, object_name);
  }
  // Done before the row is written and after a failure too, so the spooled bytes are not held
  // during the database call.
  RemoveStaged(upload);
  if (!stored) return;  // no row: nothing may name an object that is not there
  try {
    repo_.Create(upload.row);
    // Marked only after the row exists. If Create throws, the claim stays unmarked and the status
    // does not reach 100.
    upload.claim.Stored();
  } catch (const std::exception& e) {
    log_.Error()
        .Str("label", "Article:uploadToMinIO-4")
        .Str("upload_id", upload.claim.UploadId())
        .Err(e.what())
        .Msg("the row of a stored file could not be written");
    RemoveObject(client, object_name);  // no object without its row either
  }
}

// Logs a failure and goes on: it is called from handlers of an earlier error, and a second
// exception would leave the job.
void ArticleFilesService::RemoveObject(const storage::MinioClient& client,
                                       const std::string& object_name) const {
  try {
    client.RemoveObject(minio_.Bucket(), object_name);
  } catch (const std::exception& e) {
    log_.Error()
        .Str("label", "Article:uploadToMinIO-4")
        .Str("object_name", object_name)
        .Err(e.what())
        .Msg("an object without its row could not be removed");
  }
}

void ArticleFilesService::RemoveStaged(StagedUpload& upload) const {
  // The spool has no name to remove: it goes when the last of its files lets go of it.
  upload.spool.reset();
  // The range describes bytes in the spool just released, so it is cleared with it.
  upload.bytes = {};
  log_.Info().Str("label", "Article:uploadToMinIO-6").Msg("Temporary file removed");
}

// Writes two groups. The four columns below are set on every edit from whatever the request holds,
// while the texts change only when given: a request with just a new file_alt among them leaves
// file_name and size alone.
void ArticleFilesService::Update(uint64_t id, const ArticleFilesUpdateRequest& r) const {
  std::vector<db::Assignment> values = {
      {"article_id", db::ToParam(r.article_id)},
      {"status_id", db::ToParam(r.status_id)},
      {"is_publish", db::ToParam(r.is_publish)},
      {"published_at", db::ToParam(r.published_at)},
  };
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"file_path", &r.file_path},       {"file_url", &r.file_url},
      {"file_name", &r.file_name},       {"file_thumbnail", &r.file_thumbnail},
      {"file_alt", &r.file_alt},         {"width_pixel", &r.width_pixel},
      {"height_pixel", &r.height_pixel}, {"size", &r.size},
  };
  // Tests presence, not content, so a text given as an empty string is written.
  for (const auto& [column, value] : texts)
    if (*value) values.push_back({column, db::ToParam(**value)});
  repo_.Update(id, std::move(values));
}

storage::StoredObject ArticleFilesService::Viewer(std::string_view file_name,
                                                  const resource::ViewerAsk& request,
                                                  api::Published published) const {
  const ArticleFiles row = repo_.FindByFilename(file_name);
  // Checked before the store is asked, so a file the public may not see is not opened.
  if (published.only) published.Check(articles::ArticleShown(repo_.Table().Db(), row.article_id));
  try {
    // Raised as a storage error so that a row without a path takes the same way out as a missing
    // object: the cause goes to the log and the client gets the fixed text.
    if (!row.file_path || row.file_path->empty())
      throw storage::Error(storage::Stage::kObject, 0, "", "the row names no object");
    return resource::OpenForViewer(minio_, *row.file_path, request);
  } catch (const storage::Error& e) {
    log_.Error().Err(e.what()).Msg("Error getting file");
    throw api::FileError("Failed to retrieve file");
  }
}

// ---- routes

void ArticleFilesModule::Routes(api::Routes& routes) {
  db::Executor& db = repository.Table().Db();
  // Finds a file's owner in created_by_id of the row the path's id names; the edit and delete
  // routes share it.
  const api::OwnerLookup uploader =
      resource::OwnerIn(db, "article_files", "created_by_id", resource::PathId());
  api::Group g = routes.MakeGroup("/article-files");
  g.Get("/", api::ListRoute<ArticleFilesQueryRequestContext>(
                 service, "ArticleFiles list successfully retrieved"))
      .Summary("List active files (default order: id descending)").PublishedForPublic();
  g.Get("/:id", api::ShowRoute(service, "ArticleFiles successfully retrieved")).PublishedForPublic();
  g.Post("/:articleId",
         [this](http::Ctx& c) {
           const uint64_t article_id = api::ParseId(c.Param("articleId"));
           const api::Bearer bearer = api::BearerOf(c);
           // A bearer without a caller records 0 as the uploader.
           service.Save(UploadedFiles(c), article_id,
                        bearer.caller ? static_cast<int32_t>(bearer.caller->id) : 0);
           api::Ok(c, "ArticleFiles successfully upload");
         })
      .Files("files")
      .FilesOptional()
      .Bearer()
      .OwnedBy(resource::OwnerIn(db, "articles", "created_by_id", resource::PathId("articleId")))
      .Success("ArticleFiles successfully upload")
      .Summary("Upload files for an article (every file of the multipart body, under any field)")
      .Staff();
  g.Put("/:id",
        api::UpdateRoute<ArticleFilesUpdateRequest>(service, "ArticleFiles successfully updated"))
      .OwnedBy(uploader)
      .Staff();
  g.Delete("/:id", api::DeleteRoute(service, "ArticleFiles successfully deleted"))
      .OwnedBy(uploader)
      .Staff();
  resource::OffersVariants(
      g.Get("/viewer/:filename",
            [this](http::Ctx& c) {
              resource::SendStored(c,
                                   service.Viewer(c.Param("filename"), resource::ViewerRequest(c),
                                                  {api::PublishedOnly(c)}));
            })
          .Streams("*/*", api::ErrorBody::kEnvelope)
          .Describe("filename", "the file's generated name (fileName of its record)")
          .Summary("The stored bytes of a file, by its generated name (for the public, of "
                   "published, active articles "
                   "only)")
          .PublishedForPublic());
  // The id is the number of the generated name, as text. An unknown id is no error: it answers 0%,
  // just like an upload that has only begun.
  g.Get("/upload-status/:uploadId",
        [this](http::Ctx& c) {
          const int percent = service.GetUploadStatus(c.Param("uploadId"));
          api::Ok(c, "Upload Status Retrieve",
                  boost::json::string("Upload Progress: " + std::to_string(percent) + "%"));
        })
      .Reply<std::string>()
      .Success("Upload Status Retrieve")
      .Summary("Progress of an asynchronous upload (0 for an id it does not know)").Staff();
}

}  // namespace article_files
