#!/usr/bin/python3
"""An FTP server on 127.0.0.1 with one user, for the transfer tests.

    ftp_server.py <directory> <user> <password>

Prints its port on standard output and serves the directory read-only.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    logging.basicConfig(level=logging.ERROR)
    auth = DummyAuthorizer()
    auth.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm="elr")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    print(server.address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
