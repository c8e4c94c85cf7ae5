// Only the carrier of the tests' precompiled headers; it runs no test.
int main() { return 0; }
