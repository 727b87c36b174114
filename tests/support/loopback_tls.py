"""The listening side shared by the test servers: TLS with the given certificate on a free port of
127.0.0.1, the port written to FOLDER/port (atomically) once it listens."""
import os
import socket
import ssl


def listen(cert, key, folder, backlog):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    port_file = os.path.join(folder, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    return context, listener


def close_quietly(conn):
    """Closes a connection whose peer may already be gone."""
    try:
        conn.close()
    except OSError:
        pass
