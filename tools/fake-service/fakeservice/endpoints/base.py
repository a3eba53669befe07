"""What every endpoint module has: its script section and a path test."""


class Endpoint:
    # The key of the module's section in the script's "https" section, and its name in the log.
    name = ""
    # Path prefixes the module answers unless its script section gives "paths".
    default_paths = ()
    methods = ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS")

    def __init__(self, config):
        self.config = config
        self.paths = tuple(config.get("paths") or self.default_paths)

    def matches(self, method, path):
        return method in self.methods and any(path.startswith(prefix) for prefix in self.paths)

    def request_fault(self, request):
        """A fault chosen once the request has been read (a gateway picks it by method name, for
        example); None keeps the fault the core chose by request number. Read faults (slow_read)
        cannot be chosen here: the body has been read already."""
        return None

    def handle(self, request):
        raise NotImplementedError
