// Article files: uploads stored in the object store with one row each, their list, edits and
// soft delete, a viewer that streams a file by its generated name, and an asynchronous save that
// stages each file on disk, stores it in the background and reports its progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "modules/article_files/records.h"
#include "platform/base/executor.h"
#include "platform/http/context.h"
#include "platform/resource/crud.h"
#include "platform/resource/media.h"
#include "platform/resource/module.h"
#include "platform/storage/object_name.h"

namespace redis {
class Client;
}

namespace article_files {

class ArticleFilesRepository : public resource::Repository<ArticleFiles> {
 public:
  explicit ArticleFilesRepository(db::Executor& ex) : Repository(ex, {.soft_delete = true}) {}
  // Every row of the article, active or not, by id.
  std::vector<ArticleFiles> FindByArticle(uint64_t article_id) const;
  // The first row (by id) with this generated name, active or not; NotFound when none.
  ArticleFiles FindByFilename(std::string_view file_name) const;
  bool FileNameTaken(std::string_view file_name) const;
  // Writes exactly these columns and updated_at.
  void Update(uint64_t id, std::vector<db::Assignment> values) const {
    Table().Update(id, std::move(values), true);
  }
};

// The progress of asynchronous uploads in percent, by upload id; one per service, shared by its
// background uploads and the status route. An entry is claimed for an upload before it starts,
// and goes `keep` after the upload ended, so the registry does not grow without bound.
// With a shared store, entries are also kept there (for `keep` after their last change), so a
// status request answered by another process reads them; while the store cannot be reached,
// this process answers from its own entries.
class ProgressRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressRegistry(Clock now = std::chrono::steady_clock::now,
                            std::chrono::steady_clock::duration keep = std::chrono::hours(1),
                            redis::Client* shared = nullptr);

  // Claims `upload_id` for a new upload at 0 %; false while another upload holds or reports it.
  bool Reserve(const std::string& upload_id);
  void Set(const std::string& upload_id, int percent);
  // The upload ended: 100 when `stored`, else the last value stays.
  void Finish(const std::string& upload_id, bool stored);
  // The upload never started (refused, or dropped at a stop): its id is free again at once.
  void Forget(const std::string& upload_id);
  // The percentage; 0 for an id it does not know.
  int Get(const std::string& upload_id);
  size_t Size();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int percent = 0;
    bool finished = false;
    TimePoint finished_at{};
  };
  void Expire();  // with progress_lock_ held
  // Writes the entry to the shared store: `only_new` claims it (false when another holds it).
  bool Share(const std::string& upload_id, int percent, bool only_new = false);

  Clock now_;
  std::chrono::steady_clock::duration keep_;
  redis::Client* shared_;
  std::mutex progress_lock_;
  std::map<std::string, Entry> progress_map_;
  std::deque<std::pair<TimePoint, std::string>> finished_;  // in the order the uploads ended
};

// Counts the bytes of one upload as the store reads them and keeps its percentage. The
// percentage stops at 99 until the file is stored and listed, which alone reports 100.
class ProgressWriter {
 public:
  ProgressWriter(ProgressRegistry& registry, std::string upload_id, uint64_t total_size)
      : registry_(registry), upload_id_(std::move(upload_id)), total_size_(total_size) {}
  void Write(size_t chunk);

 private:
  ProgressRegistry& registry_;
  std::string upload_id_;
  uint64_t total_size_;
  uint64_t uploaded_size_ = 0;
};

// Every file of a multipart request, under any field; a request that is not multipart is refused.
resource::Uploads UploadedFiles(http::Ctx& c);

class ArticleFilesService {
 public:
  // `background` runs the asynchronous uploads; `domain` is the application's public address
  // (app.domain); `names` draws the numbers of generated names; with `shared`, upload progress is
  // readable from every process.
  ArticleFilesService(const ArticleFilesRepository& repo, const storage::MinioStorage& minio,
                      base::Executor& background, std::string domain, logging::Logger log,
                      storage::NameSource names = storage::DefaultNameSource(),
                      redis::Client* shared = nullptr)
      : repo_(repo),
        minio_(minio),
        background_(background),
        domain_(std::move(domain)),
        log_(log),
        names_(std::move(names)),
        progress_(std::chrono::steady_clock::now, std::chrono::hours(1), shared) {}
  // Waits for the uploads still running in the background.
  ~ArticleFilesService();

  std::vector<ArticleFilesResponse> All(ArticleFilesQueryRequest& req) const;
  ArticleFilesResponse Show(uint64_t id, api::Published published) const {
    const ArticleFiles row = repo_.FindOne(id);
    published.Check(row.is_publish);
    if (published.only) published.Check(articles::ArticleShown(repo_.Table().Db(), row.article_id));
    return Map(row);
  }
  // Stores every file of the multipart body, under any field, for the article: each object
  // first, then its row, which records `uploaded_by` (the caller; 0 for none). A store that
  // cannot be reached throws api::FileError.
  void Save(const resource::Uploads& files, uint64_t article_id, int32_t uploaded_by = 0);
  // As Save, but each file stays staged on disk and is stored by a job of its own on the
  // background executor, which writes the row (with its upload id) once the object is stored
  // and reports its progress; returns when every job is queued. A failed store writes no row,
  // and its upload's status keeps the last percentage (never 100) for an hour, then reads 0 like
  // any unknown id. When the executor's queue cannot take every file, throws base::Overloaded
  // (503) and keeps nothing: no job, name, staging file or progress. An object whose row could
  // not be written, or whose store gave no answer (a stop cut it short), is removed again.
  void SaveAsync(const resource::Uploads& files, uint64_t article_id, int32_t uploaded_by = 0);
  void Update(uint64_t id, const ArticleFilesUpdateRequest& request) const;
  void Delete(uint64_t id) const { repo_.Delete(id); }
  // The stored file of that generated name, opened as `request` asks; for the public, only a file
  // of a published, active article (any other answers as a missing name does).
  storage::StoredObject Viewer(std::string_view file_name, const resource::ViewerAsk& request,
                               api::Published published = {}) const;
  int GetUploadStatus(std::string_view upload_id) { return progress_.Get(std::string(upload_id)); }

  // Blocks until no upload of this service is queued or runs in the background.
  void WaitForUploads();

 private:
  class NameClaim;
  class Task;
  struct StagedUpload;

  ArticleFilesResponse Map(const ArticleFiles& row) const {
    return ArticleFilesResponseMapper(row, domain_);
  }
  // Refuses the files as a whole, before anything is stored, when one is unfit.
  void Check(const resource::Uploads& files, uint64_t article_id) const;
  // A name no stored row and no upload in flight uses (and, for `with_upload_id`, whose number
  // no other asynchronous upload holds), held until the claim ends.
  NameClaim ClaimName(const http::UploadedFile& file, bool with_upload_id);
  void UploadToMinIO(const storage::MinioClient& client, StagedUpload& upload,
                     std::stop_token stop);
  void RemoveStaged(StagedUpload& upload) const;
  // Removes an object that must not stay without its row.
  void RemoveObject(const storage::MinioClient& client, const std::string& object_name) const;

  const ArticleFilesRepository& repo_;
  const storage::MinioStorage& minio_;
  base::Executor& background_;
  std::string domain_;
  logging::Logger log_;
  storage::NameSource names_;
  ProgressRegistry progress_;

  std::mutex names_mutex_;
  std::set<std::string> names_in_flight_;  // file names being stored, not yet in the table

  std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  int tasks_running_ = 0;  // uploads queued or running
};

class ArticleFilesModule : public resource::Module {
 public:
  explicit ArticleFilesModule(resource::Context& ctx)
      : repository(ctx.db),
        service(repository, ctx.minio, ctx.background, ctx.cfg.app.domain, ctx.log,
                storage::DefaultNameSource(), ctx.shared) {}
  void Routes(api::Routes& routes) override;
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<ArticleFiles>()}; }

  ArticleFilesRepository repository;
  ArticleFilesService service;
};

}  // namespace article_files
