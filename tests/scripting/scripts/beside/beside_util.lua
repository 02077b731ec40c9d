return {name = "beside_util"}
