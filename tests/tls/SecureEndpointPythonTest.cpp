// SecureTCPEndpoint against Python's ssl module over loopback.
