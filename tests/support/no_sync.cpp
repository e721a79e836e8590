// Linked into programs that split thousands of pages into scratch folders
// deleted at once: there, waiting for each layer and folder to reach the disk
// only makes the disk the bottleneck. replace_test checks the syncs.
extern "C" int fsync(int) {
  return 0;
}
