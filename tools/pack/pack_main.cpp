// Pack an app folder; filled in by the packer work.
int main() { return 1; }
