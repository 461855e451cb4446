/**
 * Every test's time limit, in milliseconds. It is a hang guard, not a check: no test waits for a
 * stretch of time, each waits on the event it checks (or runs on fake time), so a passing test
 * only takes longer on a slower or busier machine. On two cores kept busy beside several other
 * suites (scripts/stress) a page test can take some 20 times its quiet time, over two minutes:
 * the guard sits well above that, so that only a test that never ends meets it. The native
 * tests' guard (cmake/Modules.cmake, MURMUR_TEST_HANG_LIMIT) is the same.
 */
export const HANG_LIMIT_MS = 600_000;
