/** The shape of a translation table: the same tree as the English one, with text leaves. */
export type TableShape<T> = {
  readonly [K in keyof T]: T[K] extends string ? string : TableShape<T[K]>;
};

type Join<P extends string, K extends string> = P extends "" ? K : `${P}.${K}`;

/** Every dotted key path that ends at a text. */
export type KeyPath<T, P extends string = ""> = {
  [K in keyof T & string]: T[K] extends string ? Join<P, K> : KeyPath<T[K], Join<P, K>>;
}[keyof T & string];
