/*
 * Reads the command line, then either reports a rejected verdict with its status or runs the
 * capture.
 */
#include "app/command_line.h"
#include "app/run_sequence.h"

int main(int argc, char** argv)
{
    const sonwick::CommandLineOutcome outcome = sonwick::readCommandLine(argc, argv);
    if (outcome.verdict != sonwick::CommandLineVerdict::accepted)
        return sonwick::reportCommandLineProblem(outcome);
    return sonwick::runCapture(outcome.target);
}
