// Benchmark helper (not part of the test run): a process of its own that starts an asynchronous
// article-file save, sharing its progress through the store [redis] url names, and waits until
// the file is stored. A script reads the progress meanwhile through the other processes.
//
//   progress_across_bench <configuration file> <bytes>
#include <cstdio>
#include <string>

#include "modules/article_files/article_files.h"
#include "platform/api/response.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/http/router.h"
#include "platform/redis/redis.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: progress_across_bench <configuration file> <bytes>\n");
    return 2;
  }
  const config::Config cfg = config::ParseConfigFile(argv[1]);
  const logging::Logger log = logging::NewLogger(cfg);
  db::Database database(cfg, log, 2);
  database.Connect();
  redis::Client shared(cfg.redis, log);
  const storage::MinioStorage minio = storage::NewMinio(cfg);
  const article_files::ArticleFilesRepository repo(database);
  base::Executor background(1, 1);
  article_files::ArticleFilesService service(repo, minio, background, cfg.app.domain, log,
                                             storage::DefaultNameSource(), &shared);

  http::Router router;
  router.SetErrorHandler(api::ErrorHandler);
  router.Post("/save", [&](http::Ctx& c) {
    service.SaveAsync(article_files::UploadedFiles(c), 1);
    api::Ok(c, "saved");
  });
  const std::string boundary = "progress-across-boundary";
  // The request views its header values and body: they live here.
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  http::RequestData request;
  request.method = "POST";
  request.target = "/save";
  request.headers = {{"Content-Type", content_type}};
  const std::string body = "--" + boundary +
                 "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" +
                 std::string(std::stoull(argv[2]), 'x') + "\r\n--" + boundary + "--\r\n";
  request.body = body;
  const http::ResponseData reply = router.Dispatch(request);
  if (reply.status != 200) {
    std::fprintf(stderr, "the save was refused: %d %s\n", reply.status, reply.body.c_str());
    return 1;
  }
  service.WaitForUploads();
  return 0;
}
