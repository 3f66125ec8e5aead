#include "jobs/record.h"

#include <filesystem>

#include "jobs/line_keeper.h"
#include "jobs/line_store.h"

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
    record.mode = job.fastSck ? "fast" : "standard";
    record.boardNumber = result.boardNumber;
    record.numberKept = result.numberKept;
    return record;
}

Checked<> OpenReport(ReportWriter& writer, const std::string& path) {
    std::string reason;
    if (writer.Open(path, reason))
        return {};
    return Refusal{"Cannot write the report " + path + ": " + reason + "."};
}

Checked<> KeepRecord(const LineReport& where, ReportRecord record, std::string* waits) {
    if (waits != nullptr)
        waits->clear();
    if (where.writer == nullptr && where.line == nullptr)
        return {};
    if (record.id.empty())
        record.id = NewRecordId();
    // A report that fails does not keep the record from the line, nor the line from the report.
    std::string reportFailure;
    if (where.writer != nullptr) {
        std::string reason;
        if (!where.writer->Append(record, reason))
            reportFailure = "Could not write the report " + where.path + ": " + reason + ".";
    }
    if (where.line != nullptr) {
        std::string why;
        const Checked<KeptIn> kept = where.line->Keep(record, &why);
        if (!kept)
            return Refusal{reportFailure.empty() ? kept.refusal().words
                                                 : reportFailure + " " + kept.refusal().words,
                           kept.refusal().status};
        if (*kept == KeptIn::Spool && waits != nullptr)
            *waits = "The record waits in " + where.line->spool().path() + ": " +
                     UnreachableWords(why) + ".";
    }
    if (!reportFailure.empty())
        return Refusal{reportFailure};
    return {};
}

}  // namespace vellumin::jobs
