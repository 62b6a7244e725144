// Backup restore: a whole backup file, read through libxml2 with the restore's options into the
// restore's key space.
#include "config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = fuzz_as_file(data, size);
    backup_data backup{};
    backup.router = -1;
    backup.own = -1;
    if (config_allocate_backup_keyspace(&backup) != 0)
        return 0;
    config_load_backup(&backup, path.c_str());
    config_free_backup_keyspace(&backup);
    return 0;
}
