"""A DNS server for one run of a program, in a private network namespace (so it takes port 53 of
that namespace's own loopback, never the machine's): brings the loopback up, binds UDP
127.0.0.1:53, runs the program given after RCODE and COUNT_FILE, and answers every query with no
records and reply code RCODE (RFC 1035 4.1.1: 2 server failure, 3 name error) until the program
ends; then writes the number of queries to COUNT_FILE and exits with the program's status.

    unshare -n -m ... python3 dns_stub.py RCODE COUNT_FILE PROGRAM [ARGS...]
"""
import fcntl
import os
import select
import socket
import struct
import sys

SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def answer(sock, rcode):
    query, peer = sock.recvfrom(512)
    if len(query) < 12:
        return 0
    ident, flags = struct.unpack("!HH", query[:4])
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode  # QR, RD as asked, RA
    sock.sendto(struct.pack("!HHHHHH", ident, reply_flags, 1, 0, 0, 0) + query[12:], peer)
    return 1


def main():
    rcode, count_file, program = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    loopback_up()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))
    pid = os.fork()
    if pid == 0:
        sock.close()
        os.execvp(program[0], program)
    queries = 0
    while True:
        if select.select([sock], [], [], 0.2)[0]:
            queries += answer(sock, rcode)
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
    with open(count_file, "w") as f:
        f.write("%d\n" % queries)
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
