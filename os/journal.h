// torvane's own lines for the journal. When standard error is the journal's stream,
// each line torvane writes there starts with its priority, "<3>" for a fatal report,
// "<4>" for a warning, "<6>" for a notice, which the journal takes as the line's
// priority and strips. JOURNAL_STREAM names that stream by device and inode; a
// standard error put in its place since (a redirection by whoever started torvane)
// is another file, and its lines go unmarked. What the network program writes is
// never marked: it is the program's, not torvane's.
#pragma once

#include <string_view>

namespace platform {

enum class Priority { kError, kWarning, kInfo };

// Whether the descriptor is the stream journal_stream ("DEVICE:INODE" in decimal) names.
bool IsJournalStream(int fd, const char* journal_stream);

// Looks whether standard error and standard output are the journal's stream, from
// JOURNAL_STREAM. Called once at start-up; again, it looks afresh.
void SettleJournal();
bool StandardErrorIsJournal();
bool StandardOutputIsJournal();

// What a line of that priority on standard error starts with: its mark when standard
// error is the journal, else nothing.
const char* JournalPrefix(Priority priority);

// Writes each line of text to standard error with the mark of the priority; empty
// lines are left out, as the journal would keep them as entries of their own.
void WriteJournalLines(Priority priority, std::string_view text);

}  // namespace platform
