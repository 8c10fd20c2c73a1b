// A document a page both reads by HTTP and hears by envelope: the read's
// answer and the envelope travel on different connections, so an answer
// taken before a change can arrive after the envelope of that change. The
// envelope is never older than a read begun before it was heard, so such an
// answer is dropped instead of putting the older copy back.
import { useRef } from "react";

export interface ReadOrder {
  /** An envelope of the document was heard. */
  heard: () => void;
  /** A read begins: the answer says whether the read's copy is still the newest known. */
  begin: () => () => boolean;
}

export function createReadOrder(): ReadOrder {
  let heard = 0;
  return {
    heard: () => {
      heard += 1;
    },
    begin: () => {
      const at = heard;
      return () => heard === at;
    },
  };
}

/** One read order for the component's lifetime. */
export function useReadOrder(): ReadOrder {
  const order = useRef<ReadOrder | null>(null);
  if (order.current === null) order.current = createReadOrder();
  return order.current;
}
