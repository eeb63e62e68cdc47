/* A file that carries nothing but the version resource its build gives it. */
__attribute__((visibility("default"))) int brevonix_version_fixture(void) {
    return 0;
}
