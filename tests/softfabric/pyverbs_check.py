#!/usr/bin/python3
# Debian's pyverbs on the fabric (run with LD_LIBRARY_PATH naming the fabric's libraries):
# lists the devices, opens a context, a PD, an MR, classic and extended CQs, an SRQ, a DCT and
# a DCI through the mlx5 direct-verbs classes, and takes the DCI to RTS.
# Exit 77 when pyverbs is not installed.
import sys

try:
    import pyverbs.device as d
    import pyverbs.enums as e
    from pyverbs.cq import CQ, CQEX, CqInitAttrEx
    from pyverbs.mr import MR
    from pyverbs.pd import PD
    from pyverbs.qp import QPAttr, QPCap, QPInitAttrEx
    from pyverbs.srq import SRQ, SrqAttr, SrqInitAttr
    import pyverbs.providers.mlx5.mlx5_enums as dve
    from pyverbs.providers.mlx5.mlx5dv import Mlx5DVDCInitAttr, Mlx5DVQPInitAttr, Mlx5QP
except ImportError as exc:
    print("pyverbs is not installed:", exc)
    sys.exit(77)


def main():
    names = sorted(dev.name.decode() for dev in d.get_device_list())
    assert names == ["mlx5_0", "mlx5_1"], names
    ctx = d.Context(name="mlx5_0")
    attr = ctx.query_device()
    assert attr.phys_port_cnt == 1 and attr.max_qp > 0
    port = ctx.query_port(1)
    assert port.state == e.IBV_PORT_ACTIVE
    pd = PD(ctx)
    mr = MR(pd, 8192, e.IBV_ACCESS_LOCAL_WRITE | e.IBV_ACCESS_REMOTE_WRITE | e.IBV_ACCESS_REMOTE_READ)
    assert mr.lkey != 0 and mr.length == 8192
    cq = CQ(ctx, 16)
    cqex = CQEX(ctx, CqInitAttrEx(cqe=16))
    srq = SRQ(pd, SrqInitAttr(SrqAttr(max_wr=16, max_sge=1)))

    dct_init = QPInitAttrEx(qp_type=e.IBV_QPT_DRIVER, pd=pd, scq=cq, rcq=cq, srq=srq,
                            comp_mask=e.IBV_QP_INIT_ATTR_PD)
    dct_dv = Mlx5DVQPInitAttr(comp_mask=dve.MLX5DV_QP_INIT_ATTR_MASK_DC,
                              dc_init_attr=Mlx5DVDCInitAttr(dc_type=dve.MLX5DV_DCTYPE_DCT, dct_access_key=0x1234))
    dct = Mlx5QP(ctx, dct_init, dv_init_attr=dct_dv)

    dci_init = QPInitAttrEx(qp_type=e.IBV_QPT_DRIVER, pd=pd, scq=cqex, rcq=cqex,
                            cap=QPCap(max_send_wr=16, max_send_sge=1, max_recv_wr=0, max_recv_sge=0),
                            comp_mask=e.IBV_QP_INIT_ATTR_PD | e.IBV_QP_INIT_ATTR_SEND_OPS_FLAGS,
                            send_ops_flags=e.IBV_QP_EX_WITH_RDMA_WRITE | e.IBV_QP_EX_WITH_SEND)
    dci_dv = Mlx5DVQPInitAttr(comp_mask=dve.MLX5DV_QP_INIT_ATTR_MASK_DC,
                              dc_init_attr=Mlx5DVDCInitAttr(dc_type=dve.MLX5DV_DCTYPE_DCI))
    dci = Mlx5QP(ctx, dci_init, dv_init_attr=dci_dv)
    assert dct.qp_num != dci.qp_num

    qa = QPAttr(port_num=1)
    qa.pkey_index = 0
    qa.qp_state = e.IBV_QPS_INIT
    dci.modify(qa, e.IBV_QP_STATE | e.IBV_QP_PKEY_INDEX | e.IBV_QP_PORT)
    qa.qp_state = e.IBV_QPS_RTR
    qa.path_mtu = e.IBV_MTU_1024
    dci.modify(qa, e.IBV_QP_STATE | e.IBV_QP_PATH_MTU)
    qa.qp_state = e.IBV_QPS_RTS
    qa.timeout, qa.retry_cnt, qa.rnr_retry, qa.sq_psn, qa.max_rd_atomic = 14, 7, 7, 0, 1
    dci.modify(qa, e.IBV_QP_STATE | e.IBV_QP_TIMEOUT | e.IBV_QP_RETRY_CNT | e.IBV_QP_RNR_RETRY |
               e.IBV_QP_SQ_PSN | e.IBV_QP_MAX_QP_RD_ATOMIC)
    assert dci.query(e.IBV_QP_STATE)[0].qp_state == e.IBV_QPS_RTS

    for obj in (dci, dct, srq, cqex, cq, mr, pd, ctx):
        obj.close()
    print("pyverbs: devices, PD, MR, CQs, SRQ, DCT and DCI in RTS on the fabric")


main()
