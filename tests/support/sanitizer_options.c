/* Defaults for the sanitizer runtimes of the test executables, so that a
 * test run from any shell or IDE fails at the first report, exactly as in CI.
 * An environment variable of the same name still overrides them. */

const char* __asan_default_options(void)
{
    return "halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1";
}

const char* __lsan_default_options(void)
{
    return "exitcode=23";
}

const char* __ubsan_default_options(void)
{
    return "halt_on_error=1:print_stacktrace=1";
}

const char* __tsan_default_options(void)
{
    return "halt_on_error=1:second_deadlock_stack=1:exitcode=66";
}
