#!/usr/bin/python3
"""stalling-share: a practice share that stops answering, for tests.

    stalling_share.py BACKING MOUNTPOINT STALL_FLAG

Mounts BACKING at MOUNTPOINT through FUSE (Debian's fuse3 and python3-fusepy)
and passes every call through to it, until the file STALL_FLAG exists: from
then on every call on the mount blocks in the kernel, as one on a share whose
server has gone quiet does, until the flag is removed again. A test ends the
stand-in by its process id (SIGTERM), after removing the flag: it then
unmounts and exits.

Runs with the system's Python, which holds the fusepy module.
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class StallingShare(Operations):
    def __init__(self, backing, flag):
        self.backing = os.path.realpath(backing)
        self.flag = flag

    def _wait(self):
        while os.path.exists(self.flag):
            time.sleep(0.05)

    def _path(self, path):
        self._wait()
        return os.path.join(self.backing, path.lstrip("/"))

    @staticmethod
    def _call(fn, *args):
        try:
            return fn(*args)
        except OSError as e:
            raise FuseOSError(e.errno or errno.EIO)

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)

    def getattr(self, path, fh=None):
        st = self._call(os.lstat, self._path(path))
        return {key: getattr(st, key) for key in ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime",
                                                   "st_nlink", "st_size", "st_uid")}

    def readdir(self, path, fh):
        return [".", ".."] + self._call(os.listdir, self._path(path))

    def readlink(self, path):
        return self._call(os.readlink, self._path(path))

    def statfs(self, path):
        st = self._call(os.statvfs, self._path(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                   "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def mkdir(self, path, mode):
        return self._call(os.mkdir, self._path(path), mode)

    def rmdir(self, path):
        return self._call(os.rmdir, self._path(path))

    def unlink(self, path):
        return self._call(os.unlink, self._path(path))

    def rename(self, old, new):
        return self._call(os.rename, self._path(old), self._path(new))

    def chmod(self, path, mode):
        return self._call(os.chmod, self._path(path), mode)

    def chown(self, path, uid, gid):
        return self._call(os.chown, self._path(path), uid, gid)

    def truncate(self, path, length, fh=None):
        with open(self._path(path), "r+b") as f:
            f.truncate(length)

    def utimens(self, path, times=None):
        return self._call(os.utime, self._path(path), times)

    def open(self, path, flags):
        return self._call(os.open, self._path(path), flags)

    def create(self, path, mode, fi=None):
        return self._call(os.open, self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        self._wait()
        return self._call(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        self._wait()
        return self._call(os.pwrite, fh, data, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        return self._call(os.close, fh)

    def fsync(self, path, datasync, fh):
        return self._call(os.fsync, fh)


def main():
    backing, mountpoint, flag = sys.argv[1:4]
    os.makedirs(mountpoint, exist_ok=True)
    # No caching in the kernel: every stat reaches this process, so a stall is
    # felt at once. libfuse's own handlers end the loop and unmount on SIGTERM.
    FUSE(StallingShare(backing, flag), mountpoint, foreground=True, nothreads=False,
         attr_timeout=0, entry_timeout=0, negative_timeout=0)


if __name__ == "__main__":
    main()
