import asyncio, sys, lxcomm

async def main(folder: str) -> None:
    with lxcomm.Dispatch(project=folder) as manager:
        manager.WriteMessage(lxcomm.MessageType.Progress, "hello", "from asyncio")
        async for heard in manager.messages():  # the history first, then each message as it comes
            print(heard.type.keyword, heard.text1, heard.text2, flush=True)
            if heard.type == lxcomm.MessageType.Stop:
                break

try:
    asyncio.run(main(sys.argv[1]))
except KeyboardInterrupt:  # Ctrl-C: asyncio.run has ended the loop and the manager is closed
    pass
