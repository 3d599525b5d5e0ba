#include "db/engine.hpp"
#include "db/replicas/replicas.hpp"

namespace kelstats::db::replicas {

std::vector<std::unique_ptr<Replicas>> find_replicas(Engine& primary) {
    std::vector<std::unique_ptr<Replicas>> found;
    const auto add = [&](std::unique_ptr<Replicas> replicas) {
        if (replicas) {
            found.push_back(std::move(replicas));
        }
    };
    switch (primary.kind()) {
        case DbKind::Sqlite:
            break;
        case DbKind::Postgresql:
            add(postgres_standbys(primary));
            break;
        case DbKind::Mysql:
            add(galera_nodes(primary));
            add(mysql_replicas(primary));
            break;
    }
    return found;
}

}  // namespace kelstats::db::replicas
