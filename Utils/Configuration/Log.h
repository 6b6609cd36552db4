// A named file logger with a fixed-width table writer, and its holder `Logs`.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "Utils/solver_typedefs.h"

// Writes a parameter table through `logger`, one information line each: an
// empty line, the title centred in `table_width` columns, the separator, one
// row per entry (name left in `col_name`, value right in `col_value`, unit left
// in `col_unit`; longer texts widen their row), the separator again. Widths
// count characters, not bytes.
void writeParameterTable(spdlog::logger& logger, const std::string& title, const std::vector<Row>& rows,
                         int table_width, int col_name, int col_value, int col_unit, const std::string& separator);

struct Log {
    std::shared_ptr<spdlog::logger> logger;
    const std::int32_t table_width = 60;
    const std::int32_t col_name = 20;
    const std::int32_t col_value = 30;
    const std::int32_t col_unit = 5;
    std::string separator = std::string(60, '-');

    // Registers the logger `name` on the file `path` (truncated when the run
    // first opens it; shared with other loggers on the same file).
    Log(const std::string& path, const std::string& name);

    void log_table(const std::string& title, const std::vector<Row>& rows);
};

struct Logs {
    Log cudaLog;
    // The logger "cuda" on `path`.
    explicit Logs(const std::string& path);
};
