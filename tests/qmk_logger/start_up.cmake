# Tests of the start-up banner and the system summary.
