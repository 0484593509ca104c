// How a resource joins the composition. A module is one class built from a Context; it names
// its tables (for migration), its seeders and its route group, and the composition lists each
// module once, in route order:
//
//   resource::Register<provinces::ProvincesModule>(),
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <typeindex>
#include <vector>

#include "platform/api/document.h"
#include "platform/base/executor.h"
#include "platform/config/config.h"
#include "platform/db/database.h"
#include "platform/db/migrate.h"
#include "platform/db/schema.h"
#include "platform/identity/identity.h"
#include "platform/log/logger.h"
#include "platform/mail/mail.h"
#include "platform/storage/storage.h"

namespace redis {
class Client;
}

namespace resource {

// Work a module wants done on a schedule, on the application's scheduler thread.
struct Job {
  std::string name;
  std::chrono::seconds every;
  std::function<void()> run;
  // The first run this long after the scheduler takes the job; none: after `every`.
  std::optional<std::chrono::seconds> first = std::nullopt;
};

class Module {
 public:
  virtual ~Module() = default;
  // Registers the module's route group; routes match in registration order.
  virtual void Routes(api::Routes& routes) = 0;
  // Its scheduled jobs (none by default).
  virtual std::vector<Job> Jobs() { return {}; }
  // A module also states, as static members, what migration and seeding need before any
  // module is built:
  //   static std::vector<const db::TableSchema*> Tables();              the tables it keeps
  //   static std::vector<std::unique_ptr<db::Seeder>> Seeders();        reference rows it needs
};

class Context;

// A module whose service keeps one table: the service is built from the database and the
// arguments given (a Variant, usually), and the table is migrated.
template <class Service, class Row>
class CrudModule : public Module {
 public:
  template <class... Args>
  explicit CrudModule(Context& ctx, Args&&... args);
  static std::vector<const db::TableSchema*> Tables() { return {&db::SchemaOf<Row>()}; }

  Service service;
};

// One line of the module list: how to build a module of type M.
struct Registration {
  std::type_index type;
  std::function<std::unique_ptr<Module>(Context&)> make;
  std::function<std::vector<const db::TableSchema*>()> tables;
  std::function<std::vector<std::unique_ptr<db::Seeder>>()> seeders;
};

template <class M>
Registration Register() {
  Registration r{typeid(M), [](Context& ctx) { return std::make_unique<M>(ctx); }, nullptr, nullptr};
  if constexpr (requires { M::Tables(); }) r.tables = &M::Tables;
  if constexpr (requires { M::Seeders(); }) r.seeders = &M::Seeders;
  return r;
}

// The shared components a module may take, and the other modules. Modules are built in list
// order; one that needs another before its turn gets it built first.
class Context {
 public:
  Context(std::vector<Registration> registrations, db::Database& db, logging::Logger log,
          const config::Config& cfg, const identity::KeycloakConfig& keycloak,
          const mail::SmtpConfig& smtp, const storage::MinioStorage& minio,
          base::Executor& background)
      : db(db),
        log(log),
        cfg(cfg),
        keycloak(keycloak),
        smtp(smtp),
        minio(minio),
        background(background),
        registrations_(std::move(registrations)) {}

  db::Database& db;
  logging::Logger log;
  const config::Config& cfg;
  const identity::KeycloakConfig& keycloak;
  const mail::SmtpConfig& smtp;
  const storage::MinioStorage& minio;
  // Work that outlives its request (asynchronous uploads): a bounded queue, drained at the stop
  // before the database closes.
  base::Executor& background;
  // The store the server processes share; none when each counts alone.
  redis::Client* shared = nullptr;

  // Another module; std::logic_error when it is not listed or the two need each other.
  template <class M>
  M& Get() {
    return static_cast<M&>(Find(typeid(M)));
  }

  // Builds every listed module; returns them in list order.
  std::vector<Module*> BuildAll();

 private:
  Module& Find(std::type_index type);

  std::vector<Registration> registrations_;
  std::map<std::type_index, std::unique_ptr<Module>> built_;
  std::set<std::type_index> building_;
};

template <class Service, class Row>
template <class... Args>
CrudModule<Service, Row>::CrudModule(Context& ctx, Args&&... args) : service(ctx.db, std::forward<Args>(args)...) {}

}  // namespace resource
