"""What the asyncio benchmark servers start with: run(main) runs the
coroutine main() on asyncio's own event loop, or, when the command line has
--uvloop (taken out of sys.argv before main reads it), on uvloop's, the
drop-in loop on libuv (Debian's python3-uvloop, for Debian's python3)."""
import asyncio
import sys


def run(main):
    if "--uvloop" not in sys.argv[1:]:
        asyncio.run(main())
        return
    sys.argv.remove("--uvloop")
    try:
        import uvloop
    except ImportError:
        sys.exit(f"{sys.argv[0]}: no uvloop for {sys.executable}; scripts/setup installs python3-uvloop")
    # uvloop 0.17 (Debian 12) has no uvloop.run yet; the policy is its way.
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    asyncio.run(main())
