// End to end: an update that does not fit on the disk.
