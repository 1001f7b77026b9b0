"""A stand-in storage server for the launcher's cloud saves (stdlib only).

usage: dav_store.py ROOT USER CERT KEY   (the password comes in STORE_PASSWORD)
Serves HTTPS on 127.0.0.1 at a free port and prints "port N" first.

What the sync client needs of a store:
  GET  /status.php                         the server's state
  GET  /ocs/v1.php/cloud/capabilities      capabilities (JSON)
  GET  /ocs/v1.php/cloud/user              the logged-in user (JSON)
  WebDAV (PROPFIND, GET, PUT, MKCOL, DELETE, MOVE) under
       /remote.php/dav/files/USER/ and /remote.php/webdav/
The files of USER are the files under ROOT; file ids are inode numbers.
Every request but status.php needs the user's basic authentication.
For tests of the whole launcher it also answers the service's sharing check,
GET /api/sharing/check/?token=STORE_TOKEN..., with the account ("USER:password"
in "cloud_auth"). STORE_PORT: the port (default: a free one).
"""
import base64
import email.utils
import hashlib
import http.server
import json
import os
import shutil
import ssl
import sys
import urllib.parse
from xml.sax.saxutils import escape

ROOT, USER, CERT, KEY = sys.argv[1:5]
PASSWORD = os.environ.get("STORE_PASSWORD", "")
ROOT = os.path.realpath(ROOT)
PREFIXES = ["/remote.php/dav/files/%s" % USER, "/remote.php/webdav"]
INSTANCE = "ocstandin"


def etag_of(path):
    st = os.stat(path)
    if not os.path.isdir(path):
        return "%x-%x" % (st.st_mtime_ns, st.st_size)
    h = hashlib.sha1()
    for base, dirs, files in os.walk(path):
        dirs.sort()
        for name in sorted(files) + dirs:
            s = os.stat(os.path.join(base, name))
            h.update(("%s/%s:%d:%d;" % (base, name, s.st_mtime_ns, s.st_size)).encode())
    return h.hexdigest()[:16]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=None, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def authorised(self):
        want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if self.headers.get("Authorization") == want:
            return True
        self.body()
        self.reply(401, b"", {"WWW-Authenticate": 'Basic realm="store"'})
        return False

    def local(self, url_path):
        """(prefix, relative path, file path) of a WebDAV URL, or None."""
        path = urllib.parse.unquote(urllib.parse.urlsplit(url_path).path)
        for prefix in PREFIXES:
            if path == prefix or path.startswith(prefix + "/"):
                rel = path[len(prefix):].strip("/")
                full = os.path.realpath(os.path.join(ROOT, rel))
                if full != ROOT and not full.startswith(ROOT + os.sep):
                    return None
                return prefix, rel, full
        return None

    def ocs(self, data):
        doc = {"ocs": {"meta": {"status": "ok", "statuscode": 100, "message": "OK"}, "data": data}}
        self.reply(200, json.dumps(doc).encode(), ctype="application/json")

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/status.php":
            return self.reply(200, json.dumps({
                "installed": True, "maintenance": False, "needsDbUpgrade": False,
                "version": "25.0.3.2", "versionstring": "25.0.3", "edition": "",
                "productname": "Nextcloud", "extendedSupport": False}).encode(),
                ctype="application/json")
        if path == "/api/sharing/check/":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            if query.get("token") == [os.environ.get("STORE_TOKEN")]:
                return self.reply(200, json.dumps({"cloud_auth": "%s:%s" % (USER, PASSWORD)}).encode(),
                                  ctype="application/json")
            return self.reply(200, b"{}", ctype="application/json")
        if not self.authorised():
            return
        if path.startswith("/ocs/v1.php/cloud/capabilities") or path.startswith("/ocs/v2.php/cloud/capabilities"):
            return self.ocs({"version": {"major": 25, "minor": 0, "micro": 3, "string": "25.0.3"},
                             "capabilities": {"core": {"pollinterval": 60, "webdav-root": "remote.php/webdav"},
                                              "dav": {"chunking": "1.0"},
                                              "files": {"bigfilechunking": False}}})
        if path.startswith("/ocs/v1.php/cloud/user") or path.startswith("/ocs/v2.php/cloud/user"):
            return self.ocs({"id": USER, "display-name": USER, "email": ""})
        where = self.local(self.path)
        if not where or not os.path.isfile(where[2]):
            return self.reply(404, b"not found")
        with open(where[2], "rb") as f:
            data = f.read()
        tag = '"%s"' % etag_of(where[2])
        self.reply(200, data, {"ETag": tag, "OC-ETag": tag,
                               "OC-FileId": "%08d%s" % (os.stat(where[2]).st_ino, INSTANCE)},
                   ctype="application/octet-stream")

    do_HEAD = do_GET

    def props(self, prefix, rel, full):
        st = os.stat(full)
        href = urllib.parse.quote(prefix + "/" + rel + ("/" if os.path.isdir(full) and rel else ""))
        if not rel:
            href = urllib.parse.quote(prefix + "/")
        is_dir = os.path.isdir(full)
        size = st.st_size
        if is_dir:
            size = sum(os.path.getsize(os.path.join(b, n)) for b, _, fs in os.walk(full) for n in fs)
        parts = [
            "<d:resourcetype>%s</d:resourcetype>" % ("<d:collection/>" if is_dir else ""),
            "<d:getlastmodified>%s</d:getlastmodified>" % email.utils.formatdate(st.st_mtime, usegmt=True),
            '<d:getetag>"%s"</d:getetag>' % etag_of(full),
            "<oc:id>%08d%s</oc:id>" % (st.st_ino, INSTANCE),
            "<oc:fileid>%d</oc:fileid>" % st.st_ino,
            "<oc:permissions>%s</oc:permissions>" % ("RDNVCK" if is_dir else "RDNVW"),
            "<oc:size>%d</oc:size>" % size,
        ]
        if not is_dir:
            parts.append("<d:getcontentlength>%d</d:getcontentlength>" % size)
        return ("<d:response><d:href>%s</d:href><d:propstat><d:prop>%s</d:prop>"
                "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                % (escape(href), "".join(parts)))

    def do_PROPFIND(self):
        self.body()
        if not self.authorised():
            return
        where = self.local(self.path)
        if not where or not os.path.exists(where[2]):
            return self.reply(404, b"not found")
        prefix, rel, full = where
        out = [self.props(prefix, rel, full)]
        if os.path.isdir(full) and self.headers.get("Depth", "1") != "0":
            for name in sorted(os.listdir(full)):
                out.append(self.props(prefix, (rel + "/" + name).strip("/"), os.path.join(full, name)))
        xml = ('<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:oc="http://owncloud.org/ns" '
               'xmlns:nc="http://nextcloud.org/ns">%s</d:multistatus>' % "".join(out))
        self.reply(207, xml.encode(), ctype="application/xml; charset=utf-8")

    def do_MKCOL(self):
        self.body()
        if not self.authorised():
            return
        where = self.local(self.path)
        if not where:
            return self.reply(403)
        full = where[2]
        if os.path.exists(full):
            return self.reply(405)
        if not os.path.isdir(os.path.dirname(full)):
            return self.reply(409)
        os.mkdir(full)
        st = os.stat(full)
        self.reply(201, b"", {"OC-FileId": "%08d%s" % (st.st_ino, INSTANCE)})

    def do_PUT(self):
        data = self.body()
        if not self.authorised():
            return
        where = self.local(self.path)
        if not where or not where[1] or not os.path.isdir(os.path.dirname(where[2])):
            return self.reply(409)
        full = where[2]
        existed = os.path.exists(full)
        tmp = full + ".part-upload"
        with open(tmp, "wb") as f:
            f.write(data)
        mtime = self.headers.get("X-OC-MTime")
        if mtime and mtime.isdigit():
            os.utime(tmp, (int(mtime), int(mtime)))
        os.replace(tmp, full)
        tag = '"%s"' % etag_of(full)
        headers = {"ETag": tag, "OC-ETag": tag, "OC-FileId": "%08d%s" % (os.stat(full).st_ino, INSTANCE)}
        if mtime:
            headers["X-OC-MTime"] = "accepted"
        self.reply(204 if existed else 201, b"", headers)

    def do_DELETE(self):
        self.body()
        if not self.authorised():
            return
        where = self.local(self.path)
        if not where or not where[1] or not os.path.exists(where[2]):
            return self.reply(404)
        if os.path.isdir(where[2]):
            shutil.rmtree(where[2])
        else:
            os.remove(where[2])
        self.reply(204)

    def do_MOVE(self):
        self.body()
        if not self.authorised():
            return
        src = self.local(self.path)
        dst = self.local(self.headers.get("Destination", ""))
        if not src or not dst or not src[1] or not dst[1] or not os.path.exists(src[2]):
            return self.reply(404)
        os.replace(src[2], dst[2])
        tag = '"%s"' % etag_of(dst[2])
        self.reply(201, b"", {"ETag": tag, "OC-ETag": tag,
                              "OC-FileId": "%08d%s" % (os.stat(dst[2]).st_ino, INSTANCE)})


def main():
    port = int(os.environ.get("STORE_PORT", "0"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
