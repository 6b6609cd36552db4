/*
 * Writes fixed-width parameter tables through a logger and builds the file loggers that Log and
 * Logs hold. Log::log_table passes the object's own widths and separator, so every table from one
 * Log lines up alike.
 */
#include "Utils/Configuration/Log.h"

#include "Utils/Configuration/logging.h"

void writeParameterTable(spdlog::logger& logger, const std::string& title, const std::vector<Row>& rows,
                         int table_width, int col_name, int col_value, int col_unit, const std::string& separator) {
    logger.info("");
    logger.info("{:^{}}", title, table_width);
    logger.info("{}", separator);
    for (const Row& row : rows) {
        // Padding only widens a column: a name longer than col_name pushes its value and unit to
        // the right instead of being cut.
        logger.info(" {:<{}}  {:>{}}  {:<{}} ", row.name, col_name, row.value, col_value, row.unit, col_unit);
    }
    logger.info("{}", separator);
}

Log::Log(const std::string& path, const std::string& name) : logger(logging::createFileLogger(name, path)) {}

void Log::log_table(const std::string& title, const std::vector<Row>& rows) {
    writeParameterTable(*logger, title, rows, table_width, col_name, col_value, col_unit, separator);
}

Logs::Logs(const std::string& path) : cudaLog(path, "cuda") {}
