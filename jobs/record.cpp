#include "jobs/record.h"

#include <filesystem>

namespace vellumin::jobs {

ReportRecord RecordOf(const ModuleJob& job, const AttachedModule& module,
                      const ModuleResult& result, std::chrono::system_clock::time_point started) {
    ReportRecord record;
    record.time = started;
    record.host = HostName();
    record.serial = module.serial;
    record.busPath = module.busPath;
    record.jedecId = result.jedecId;
    record.operation = std::string(job.command->name);
    if (job.command->argument == CommandArgument::BitFile)
        record.bitFile = std::filesystem::absolute(job.file).string();
    if (job.command->argument == CommandArgument::OutFile)
        record.dumpFile = job.file == "-" ? job.file : std::filesystem::absolute(job.file).string();
    if (result.range) {
        record.offset = result.range->address;
        record.length = result.range->length;
    }
    record.sha256 = result.sha256;
    record.success = result.outcome == Outcome::Success;
    record.failure = result.failure;
    record.seconds = result.seconds;
    record.firstDifference = result.firstDifference;
    return record;
}

Checked<> OpenReport(ReportWriter& writer, const std::string& path) {
    std::string reason;
    if (writer.Open(path, reason))
        return {};
    return Refusal{"Cannot write the report " + path + ": " + reason + "."};
}

Checked<> KeepRecord(ReportWriter* writer, const std::string& path, const ReportRecord& record) {
    if (writer == nullptr)
        return {};
    std::string reason;
    if (writer->Append(record, reason))
        return {};
    return Refusal{"Could not write the report " + path + ": " + reason + "."};
}

}  // namespace vellumin::jobs
