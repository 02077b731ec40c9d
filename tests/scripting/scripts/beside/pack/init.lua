return {name = "pack/init"}
