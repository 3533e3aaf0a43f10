// Entry point; the command line is parsed and dispatched in Updater_CLI.
int main() { return 1; }
