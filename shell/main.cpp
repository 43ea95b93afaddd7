// Entry point: the command line, the choice of operator back end, then WinMain.
int main() { return 0; }
